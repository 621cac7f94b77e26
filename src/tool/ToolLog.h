#pragma once

#include <initializer_list>

#include "text/TextRange.h"

// The tool front end's door to the process logging hub: whether a level (or category) is taken,
// and one whole statement at a level. Kept in one place so the front end's many log lines read
// alike.
bool ToolLogEnabled(TextRange level);
// Logs the pieces, joined, as one line at the level; the line is put together only when some
// writer takes the level, so callers need not ask first.
void ToolLog(TextRange level, std::initializer_list<TextRange> pieces);

// The front end's trace of what it is doing, at "debug".
bool ToolDebugEnabled();
void ToolDebugLog(std::initializer_list<TextRange> pieces);
