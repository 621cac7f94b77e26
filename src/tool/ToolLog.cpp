/*
 * Forwards the tool's log lines to the logging hub, checking the level before any statement is
 * built, so disabled levels cost only that check.
 */
#include "tool/ToolLog.h"

#include "platform/Logging.h"

bool ToolLogEnabled(TextRange level) { return IsLogLevelEnabled(level); }

void ToolLog(TextRange level, std::initializer_list<TextRange> pieces) {
  if (!IsLogLevelEnabled(level)) return;
  LogStatement statement(level);
  for (const TextRange piece : pieces) statement << piece;
}

bool ToolDebugEnabled() { return ToolLogEnabled(LiteralRange("debug")); }

void ToolDebugLog(std::initializer_list<TextRange> pieces) { ToolLog(LiteralRange("debug"), pieces); }
