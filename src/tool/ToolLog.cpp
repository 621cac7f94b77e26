#include "tool/ToolLog.h"

// The logging hub is not part of this build yet: no level is taken and nothing is logged.
bool ToolLogEnabled(TextRange) { return false; }

void ToolLog(TextRange, TextRange) {}
