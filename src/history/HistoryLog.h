#pragma once

#include <initializer_list>

#include "text/TextRange.h"

// One log statement of the level ("debug", "critical") made of the pieces, written only when the
// log manager takes that level.
void HistoryLog(const char* level, std::initializer_list<TextRange> pieces);
