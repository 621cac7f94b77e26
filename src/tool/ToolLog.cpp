#include "tool/ToolLog.h"

#include "platform/Logging.h"

bool ToolLogEnabled(TextRange level) { return IsLogLevelEnabled(level); }

void ToolLog(TextRange level, TextRange text) {
  if (!IsLogLevelEnabled(level)) return;
  LogStatement statement(level);
  statement << text;
}
