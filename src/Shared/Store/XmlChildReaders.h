#pragma once

#include <cstdint>
#include <optional>

#include "text/AutoUString.h"
#include "text/TextRange.h"
#include "text/XMLValues.h"

class XMLElement;

// A duration that may be absent, in microseconds.
using OptionalInterval = std::optional<TimeInterval>;

// Readers of named children of an element. Every child of the name is read in document order, so
// the last one wins; without such a child the target is left as it is (or made absent, for the
// optional forms).
void XmlReadOptionalChildText(const XMLElement& element, TextRange name, std::optional<AutoUString<UTF8>>& text);
// False for exactly "0" and "false", true for any other text (an empty one included).
void XmlReadChildFlags(const XMLElement& element, TextRange name, bool& flag);
// The same for a NUL-terminated name; a null name is the empty name.
void ReadChildBoolean(const XMLElement& element, const char* name, bool& out);
// XML Schema durations.
void ReadDurationChild(const XMLElement& element, TextRange name, TimeInterval& interval);
OptionalInterval ReadOptionalDurationChild(const XMLElement& element, TextRange name);
