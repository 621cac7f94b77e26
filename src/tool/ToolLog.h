#pragma once

#include "text/TextRange.h"

// The tool front end's door to the process logging hub: whether a level (or category) is taken,
// and one whole statement at a level. Kept in one place so the front end's many log lines read
// alike.
bool ToolLogEnabled(TextRange level);
// Logs the text at the level when some writer takes it.
void ToolLog(TextRange level, TextRange text);
