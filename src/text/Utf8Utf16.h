#pragma once

#include <cstddef>

#include "text/TextRange.h"

// The system's own UTF-8 <-> UTF-16 conversion. A lenient conversion writes U+FFFD for every
// maximal ill-formed subsequence of UTF-8 and for every unpaired surrogate (the practice Unicode
// recommends, and what ICU's converters do); a strict one stops at the first such place.
struct UnicodeConversionCount {
  std::size_t units = 0;  // units written, or needed when no output was given
  bool invalid = false;   // the input held ill-formed text (a strict conversion stopped there)
};

// Output bounds: a UTF-8 byte gives at most one UTF-16 unit, a UTF-16 unit at most three bytes.
// Callers with that much room convert in one pass instead of counting first.
constexpr std::size_t kMaxUtf16UnitsPerUtf8Byte = 1;
constexpr std::size_t kMaxUtf8BytesPerUtf16Unit = 3;

// The well-formed UTF-8 sequence that starts at p (p before end): its length, 1 for an ASCII byte,
// and its code point; 0 when none starts there (an overlong form, a surrogate, a stray or cut byte).
std::size_t Utf8SequenceAt(const char* p, const char* end, char32_t& codePoint);

// out may be null to count only; otherwise it must have room for the counted units.
UnicodeConversionCount Utf8ToUtf16Units(TextRange in, char16_t* out, bool strict);
UnicodeConversionCount Utf16ToUtf8Units(TextRange16 in, char* out, bool strict);
