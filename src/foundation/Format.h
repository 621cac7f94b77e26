#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// Format texts hold literal runs and placeholders, a name in braces: "HTTP Error {code}: {error}".
// A call gives one value per placeholder, in the order the placeholders appear in the binding
// text; the expansion text (the binding text itself, or a replacement for it) then looks each
// value up by name, so a replacement may reorder, repeat or drop placeholders.

// A "{" with no later "}".
OSTREL_EXCEPTION(BadFormatStringError, DebuggableException);
// "{}", or a name with a byte other than a letter, digit or "_" after its first byte.
OSTREL_EXCEPTION(ImproperFormatVariableName, DebuggableException);
// An unknown "_" name, or in expansion a name no value was bound to.
OSTREL_EXCEPTION(UndefinedFormatVariable, DebuggableException);
// The binding text has more placeholders than the call has values.
OSTREL_EXCEPTION(TooManyFormatArguments, DebuggableException);
// The call has values left over after the last placeholder.
OSTREL_EXCEPTION(TooFewFormatArguments, DebuggableException);

inline constexpr std::size_t kMaxFormatArguments = 5;

// A format call's record: binding text, expansion text and N values. It only points at texts:
// everything it names must outlive the format call, so build and use it in one expression when a
// value is a temporary (Format1(FormatStringFromCString("{n} files").Add(FormatUnsigned32(n, 1)))).
template <std::size_t N>
struct FormatArgsOf {
  static_assert(N <= kMaxFormatArguments, "a format call takes at most five values");

  TextRange binding;
  TextRange expansion;
  std::array<TextRange, N> values{};

  // Takes the text literally, with no override lookup.
  FormatArgsOf& SetFormat(const char* text)
    requires(N == 0)
  {
    binding = expansion = CStringRangeOrEmpty(text);
    return *this;
  }

  // A new record with the same texts and one more value; this one is not changed.
  FormatArgsOf<N + 1> Add(TextRange value) const
    requires(N < kMaxFormatArguments)
  {
    FormatArgsOf<N + 1> next{binding, expansion, {}};
    for (std::size_t i = 0; i < N; ++i) next.values[i] = values[i];
    next.values[N] = value;
    return next;
  }
  FormatArgsOf<N + 1> Add(const char* value) const
    requires(N < kMaxFormatArguments)
  {
    return Add(CStringRangeOrEmpty(value));
  }
};

using FormatArgs = FormatArgsOf<0>;

// The ordinary start of a message: the text binds the values and is the key of its override.
// A null pointer gives an empty text.
FormatArgs FormatStringFromCString(const char* text);
// The same for a range; without an installed override both texts are the given range.
FormatArgs ResolveFormatOverride(TextRange defaultText);

AutoUString<UTF8> Format0(const FormatArgsOf<0>& args);
AutoUString<UTF8> Format1(const FormatArgsOf<1>& args);
AutoUString<UTF8> Format2(const FormatArgsOf<2>& args);
AutoUString<UTF8> Format3(const FormatArgsOf<3>& args);
AutoUString<UTF8> Format4(const FormatArgsOf<4>& args);
AutoUString<UTF8> Format5(const FormatArgsOf<5>& args);

// Short forms for a NUL-terminated format text, begun with FormatStringFromCString.
AutoUString<UTF8> Format0(const char* format);
AutoUString<UTF8> Format1(const char* format, TextRange a);
AutoUString<UTF8> Format2(const char* format, TextRange a, TextRange b);
AutoUString<UTF8> Format3(const char* format, TextRange a, TextRange b, TextRange c);
AutoUString<UTF8> Format4(const char* format, TextRange a, TextRange b, TextRange c, TextRange d);
AutoUString<UTF8> Format5(const char* format, TextRange a, TextRange b, TextRange c, TextRange d, TextRange e);

// "Windows Error 0x{e}: {s}" with the code in lower-case hexadecimal and its message, the text that
// file and socket errors show (the same form as a Windows::Error's own text).
AutoUString<UTF8> FormatWindowsError(std::uint32_t code);

// A text that formats back to the given bytes: TAB, LF, CR, CR LF and the braces become escape
// variables. Without any of them the range is the input itself, which must then outlive this.
class EscapedFormatText {
 public:
  explicit EscapedFormatText(TextRange text);
  TextRange Range() const { return escaped_ ? storage_.Range_() : input_; }
  operator TextRange() const { return Range(); }

 private:
  TextRange input_;
  bool escaped_ = false;
  AutoUString<UTF8> storage_;
};
EscapedFormatText EscapeForFormat(TextRange text);

// The engine's steps, for callers that scan or bind format texts themselves.

struct FormatToken {
  enum Kind : std::uint8_t { Literal, Placeholder };
  Kind kind = Literal;
  TextRange text;            // the literal bytes, or the name between the braces
  const char* next = nullptr;  // where the following step starts
};

class FormatScanner {
 public:
  explicit FormatScanner(TextRange text) : position_(text.begin()), end_(text.end()) {}
  // False, with an empty literal, when the text is used up. A "{" inside a name belongs to it.
  bool Next(FormatToken& token);

 private:
  const char* position_;
  const char* end_;
};

struct FormatEscapeEntry {
  TextRange name;
  TextRange value;
};
// "_cbrace", "_cr", "_crlf", "_lf", "_obrace", "_tab", sorted by name in byte order.
std::span<const FormatEscapeEntry> FormatEscapeTable();

struct FormatBoundPair {
  TextRange name;
  TextRange value;
};

// Raises for a name that may not appear in a binding text.
void ValidateFormatVariableName(TextRange name);
// Pairs each non-escape placeholder of the binding text with the next value, into pairs[0..count),
// sorted by name, then by value. A name given several values expands to the least of them.
void BindFormatArguments(TextRange binding, const TextRange* values, std::size_t count, FormatBoundPair* pairs);
// The value a placeholder of the expansion text stands for.
TextRange ResolveEscapeVariable(TextRange name, const FormatBoundPair* pairs, std::size_t count);
// The whole result or an exception; never a partial text.
AutoUString<UTF8> ExpandFormat(TextRange expansion, const FormatBoundPair* pairs, std::size_t count);
