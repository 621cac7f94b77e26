/*
 * Handles two kinds of version. Dotted versions of up to four parts can be parsed, formatted and
 * compared, either by their common prefix or totally. ManyVersion vectors of kComponents words can
 * be compared componentwise, and their packed form drops trailing zero components and keeps short
 * values inline instead of on the heap. ManyVersionMaker fills a ManyVersion from lexed numerals,
 * and VersionComparisonMaker compares one read number with an expected one into a shared result.
 */
#include "foundation/Version.h"

#include <algorithm>

#include "foundation/Numerals.h"

// Empty text succeeds with a default Version. Each '.' or ',' ends a part, and the end of the text
// ends the last one, so "1." gives 1 and 0. A fifth part, any part above 65535 or any other
// character fails, and failure returns the default Version with success false.
Version Version::Parse(TextRange text, bool& success) {
  success = false;
  Version v;
  const std::size_t n = text.size();
  if (n == 0) {
    success = true;
    return v;
  }
  Version parsed;
  parsed.count = 0;
  std::uint32_t part = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    const char c = i < n ? text[i] : '\0';
    if (i == n || c == '.' || c == ',') {
      parsed.parts[parsed.count++] = part;
      part = 0;
      // This is reached on the fourth separator, before a fifth part could be written past
      // parts[3].
      if (parsed.count == 4 && i != n) return v;
    } else if (c >= '0' && c <= '9') {
      part = part * 10 + static_cast<std::uint32_t>(c - '0');
      if (part > 65535) return v;
    } else {
      return v;
    }
  }
  success = true;
  return parsed;
}

Version Version::Parse(const char* text, std::size_t length) {
  bool success;
  return Parse(TextRange(text, length), success);
}

// Writes at most four parts, joined by '.', e.g. "1.2.3".
AutoUString<UTF8> Version::Format() const {
  AutoUString<UTF8> text;
  const std::uint32_t n = std::min<std::uint32_t>(count, 4);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i) text.Append('.');
    text.Append(FormatUnsigned32(parts[i], 1).Range());
  }
  return text;
}

namespace {
std::uint32_t VersionCommonCount(const Version& a, const Version& b) {
  return std::min<std::uint32_t>({a.count, b.count, 4});
}
}  // namespace

// Compares only the shorter version's parts, so "1.2" equals "1.2.3".
bool operator==(const Version& a, const Version& b) {
  const std::uint32_t n = VersionCommonCount(a, b);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (a.parts[i] != b.parts[i]) return false;
  }
  return true;
}

// Also compares by the common prefix, so both "1.2" <= "1.2.3" and "1.2.3" <= "1.2" hold.
bool Version::LessOrEqual(const Version& other) const {
  const std::uint32_t n = VersionCommonCount(*this, other);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (parts[i] != other.parts[i]) return parts[i] < other.parts[i];
  }
  return true;
}

// Missing parts count as 0, and the shorter count breaks a tie. Example: "1.2" against "1.2.0"
// compares equal parts, then counts 2 < 3, giving -1.
int CompareVersionsTotal(const Version& a, const Version& b) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::uint32_t x = i < a.count ? a.parts[i] : 0;
    const std::uint32_t y = i < b.count ? b.parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.count != b.count) return a.count < b.count ? -1 : 1;
  return 0;
}

bool ManyVersionEquals(const ManyVersion& a, const ManyVersion& b) {
  return std::equal(std::begin(a.component), std::end(a.component), std::begin(b.component));
}

// Lexicographic order, with the first differing component deciding.
bool ManyVersionNotAfter(const ManyVersion& a, const ManyVersion& b) {
  for (std::size_t i = 0; i < ManyVersion::kComponents; ++i) {
    if (a.component[i] != b.component[i]) return a.component[i] < b.component[i];
  }
  return true;
}

// True only when every component of a is at least b's; the versions may be incomparable both ways.
bool ManyVersionDominates(const ManyVersion& a, const ManyVersion& b) {
  for (std::size_t i = 0; i < ManyVersion::kComponents; ++i) {
    if (a.component[i] < b.component[i]) return false;
  }
  return true;
}

bool ManyVersionStrictlyDominates(const ManyVersion& a, const ManyVersion& b) {
  return ManyVersionDominates(a, b) && !ManyVersionEquals(a, b);
}

ManyVersion ManyVersionMax(const ManyVersion& a, const ManyVersion& b) {
  ManyVersion m;
  for (std::size_t i = 0; i < ManyVersion::kComponents; ++i) m.component[i] = std::max(a.component[i], b.component[i]);
  return m;
}

PackedManyVersion& PackedManyVersion::operator=(const ManyVersion& v) {
  Assign(v.component, ManyVersion::kComponents);
  return *this;
}

// Trailing zeros are trimmed, so equal values get equal counts, which the packed ManyVersionEquals
// relies on.
void PackedManyVersion::Assign(const std::uint32_t* words, std::size_t count) {
  count = std::min(count, ManyVersion::kComponents);
  while (count > 0 && words[count - 1] == 0) --count;
  Store(words, count);
}

// Both branches copy the source before Release, because words may point into this object's own
// storage.
void PackedManyVersion::Store(const std::uint32_t* words, std::size_t count) {
  if (count <= kInlineWords) {
    std::uint32_t copy[kInlineWords] = {};
    std::copy(words, words + count, copy);  // words may be this object's own
    Release();
    std::copy(copy, copy + kInlineWords, storage_.inlineWords);
  } else {
    auto* heap = new std::uint32_t[count];
    std::copy(words, words + count, heap);
    Release();
    storage_.heap = heap;
  }
  count_ = static_cast<std::uint32_t>(count);
}

// An index out of range is ignored. Repacking through operator= trims zeros again, so setting the
// last nonzero component to 0 shortens count_.
void PackedManyVersion::SetComponent(std::size_t i, std::uint32_t value) {
  if (i >= ManyVersion::kComponents) return;
  ManyVersion v = Unpack();
  v.component[i] = value;
  *this = v;
}

ManyVersion PackedManyVersion::Unpack() const {
  ManyVersion v;
  std::copy(Words(), Words() + count_, v.component);
  return v;
}

bool ManyVersionEquals(const PackedManyVersion& a, const PackedManyVersion& b) {
  if (a.Count() != b.Count()) return false;
  for (std::size_t i = 0; i < a.Count(); ++i)
    if (a.Component(i) != b.Component(i)) return false;
  return true;
}

// Only b's stored components are checked; its trimmed trailing zeros are at most any unsigned
// value of a.
bool ManyVersionDominates(const ManyVersion& a, const PackedManyVersion& b) {
  for (std::size_t i = 0; i < b.Count(); ++i)
    if (a.component[i] < b.Component(i)) return false;
  return true;
}

bool ManyVersionDominates(const PackedManyVersion& a, const PackedManyVersion& b) {
  for (std::size_t i = 0; i < b.Count(); ++i)
    if (a.Component(i) < b.Component(i)) return false;
  return true;
}

bool ManyVersionStrictlyDominates(const ManyVersion& a, const PackedManyVersion& b) {
  if (!ManyVersionDominates(a, b)) return false;
  for (std::size_t i = 0; i < ManyVersion::kComponents; ++i)
    if (a.component[i] != b.Component(i)) return true;
  return false;
}

ManyVersionLexer::ManyVersionLexer(EndLexemeAcceptor& endAcceptor, NumeralLexemeAcceptor& numerals,
                                   CharacterLexemeAcceptor& characters, TextLexemeAcceptor& text)
    : Lexer(endAcceptor),
      numerals_(numerals),
      characters_(characters),
      whitespace_(LexerWhitespaceSet),
      rest_(LexerAnyByteSet, text) {}

// A comma goes to the character acceptor, and whitespace is skipped between numerals.
Lexeme& ManyVersionLexer::LexemeFor(unsigned char first) {
  if (first == ',') return characters_;
  if (LexerDigitSet.Contains(first)) return numerals_;
  if (LexerWhitespaceSet.Contains(first)) return whitespace_;
  return rest_;  // anything else swallows the rest of the input
}

// A null destination still counts the numerals but stores none of them.
DataReceiver& ManyVersionMaker::Start(ManyVersion* destination) {
  destination_ = destination ? destination->component : nullptr;
  write_ = 0;
  return lexer_;
}

// Numerals past kComponents are dropped, and write_ stops at kComponents.
void ManyVersionMaker::Store(std::uint32_t value) {
  if (destination_ && write_ < ManyVersion::kComponents) destination_[write_] = value;
  if (write_ < ManyVersion::kComponents) ++write_;
}

void ManyVersionMaker::Numeral(std::uint32_t, std::uint32_t, const UInt128& value) {
  Store(static_cast<std::uint32_t>(value.low));
}

// A numeral too large for the numeral lexeme is stored as the largest 32-bit value.
void ManyVersionMaker::NumeralTooLarge(std::uint32_t, std::uint32_t) { Store(0xFFFFFFFFu); }

void ManyVersionMaker::Begin() { write_ = 0; }

// Components that received no numeral are zeroed, so "3,1" leaves 3, 1, 0, ...
void ManyVersionMaker::End(std::uint32_t) {
  if (!destination_) return;
  for (std::size_t i = write_; i < ManyVersion::kComponents; ++i) destination_[i] = 0;
}

DataReceiver& VersionComparisonMaker::Prepare(std::uint32_t expected, std::int32_t* result) {
  expected_ = expected;
  result_ = result;
  reader_.SetTarget(nullptr);
  return *this;
}

void VersionComparisonMaker::Begin() { reader_.Begin(); }

void VersionComparisonMaker::Receive(const char* begin, const char* end) { reader_.Receive(begin, end); }

// Nothing changes without a digit, when the reader stopped, or with no result. A match sets 2 even
// over an earlier result, while a mismatch only fills a result still 0: 1 below expected and 3
// above it. Example: expected 5 and read 3 give 1.
void VersionComparisonMaker::End() {
  reader_.End();
  if (!result_ || !reader_.SeenDigit() || reader_.Stopped()) return;
  const std::uint32_t value = reader_.Value();
  if (value == expected_) {
    *result_ = 2;
  } else if (*result_ == 0) {
    *result_ = value < expected_ ? 1 : 3;
  }
}
