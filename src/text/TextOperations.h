#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text/AutoUString.h"
#include "text/DataStreams.h"
#include "text/TextRange.h"

// One allocation of the summed length.
AutoUString<UTF8> Concat(TextRange a, TextRange b);
AutoUString<UTF16> Concat(TextRange16 a, TextRange16 b);
AutoUString<UTF8> AppendTextRange(const AutoUString<UTF8>& x, TextRange b);
AutoUString<UTF8> JoinLines(const std::vector<AutoUString<UTF8>>& texts, TextRange separator);
// The lines of the text (ended by CR, LF or CR LF) joined by one blank into one line.
AutoUString<UTF8> JoinLinesWithSpace(TextRange text);

TextRange TrimWhitespace(TextRange range);
TextRange SkipWhitespace(TextRange range);

// Around the first occurrence of the separator; all four null when there is none.
struct SplitPointers {
  const char* beforeBegin = nullptr;
  const char* beforeEnd = nullptr;
  const char* afterBegin = nullptr;
  const char* afterEnd = nullptr;
};
SplitPointers SplitAtFirst(TextRange text, TextRange separator);

std::vector<TextRange> Split(TextRange text, TextRange separator, bool trim, bool keepEmpty);
// As Split, but a separator that is empty or longer than the text gives exactly one (perhaps
// empty) range.
std::vector<TextRange> SplitList(TextRange text, TextRange separator, bool trim, bool keepEmpty);

AutoUString<UTF8> ReplaceAll(TextRange text, TextRange search, TextRange replacement);
AutoUString<UTF16> ReplaceAll(TextRange16 text, TextRange16 search, TextRange16 replacement);

// Counted by lead bytes; continuation bytes are not checked.
std::size_t Utf8CharacterCount(TextRange range);
std::size_t Utf8PrefixLength(TextRange range, std::size_t characters);

std::string MakeStdString(TextRange range);
std::string UpperCaseStdString(TextRange range);
// Copies lower-cased bytes until either range runs out; both are advanced.
void LowerCaseCopy(TextRange& input, OutputRange& output);

// Hash of a header name that ignores ASCII letter case: HeaderNameHash(range) is the value, and a
// default-made HeaderNameHash is the hasher of the header maps (whose key equality is
// EqualsIgnoreCaseAscii). The map mixes the value itself, so it is not declared avalanching.
struct HeaderNameHash {
  HeaderNameHash() = default;
  explicit HeaderNameHash(TextRange range) noexcept : value(Of(range)) {}
  operator std::uint32_t() const noexcept { return value; }
  std::size_t operator()(TextRange range) const noexcept { return Of(range); }

  static std::uint32_t Of(TextRange range) noexcept;
  std::uint32_t value = 0;
};

namespace Ascii {

// Moves bytes through the ASCII lower-casing table; stops when either range runs out.
class CaseLoweringFilter : public DataFilter {
 public:
  void Filter(TextRange& input, OutputRange& output) override;
};

// Moves bytes through the ASCII upper-casing table; stops when either range runs out.
class CaseRaisingFilter : public DataFilter {
 public:
  void Filter(TextRange& input, OutputRange& output) override;
};

}  // namespace Ascii

// One process-wide lowering filter; it keeps no state, so every thread may use it.
Ascii::CaseLoweringFilter& SharedCaseLoweringFilter();
