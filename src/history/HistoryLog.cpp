/*
 * Writes one log statement of the given level from the pieces in order; a disabled level costs one
 * check.
 */
#include "history/HistoryLog.h"

#include "platform/Logging.h"

void HistoryLog(const char* level, std::initializer_list<TextRange> pieces) {
  const TextRange levelRange = CStringRange(level);
  if (!IsLogLevelEnabled(levelRange)) return;
  LogStatement statement(levelRange);
  for (TextRange piece : pieces) statement << piece;
}
