/*
 * Expands format strings whose placeholders, written {name}, are bound to arguments by order in a
 * binding text and replaced by name in an expansion text. FormatScanner splits either text into
 * literal runs and placeholders. BindFormatArguments pairs each binding name with the next value
 * and sorts the pairs, and ExpandFormat resolves each expansion placeholder by binary search
 * before writing anything. Names starting with '_' are escapes from a fixed sorted table that
 * stand for braces and line characters; EscapedFormatText rewrites plain text into that form so it
 * passes through a format unchanged.
 */
#include "foundation/Format.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/Numerals.h"
#include "platform/WindowsError.h"

namespace {

// A binary search, so the table must stay sorted by CompareBytes; kTable lists the escapes in that
// order.
const FormatEscapeEntry* FindFormatEscape(TextRange name) {
  const std::span<const FormatEscapeEntry> table = FormatEscapeTable();
  const auto it = std::lower_bound(table.begin(), table.end(), name, [](const FormatEscapeEntry& e, TextRange n) {
    return CompareBytes(e.name, n) < 0;
  });
  return it != table.end() && Equals(it->name, name) ? &*it : nullptr;
}

// Orders by name, then by value, so a name bound twice keeps both pairs next to each other after
// sorting.
bool FormatPairLess(const FormatBoundPair& a, const FormatBoundPair& b) {
  const int byName = CompareBytes(a.name, b.name);
  return byName != 0 ? byName < 0 : CompareBytes(a.value, b.value) < 0;
}

AutoUString<UTF8> FormatWithValues(TextRange binding, TextRange expansion, const TextRange* values,
                                   std::size_t count) {
  FormatBoundPair pairs[kMaxFormatArguments];
  BindFormatArguments(binding, values, count, pairs);
  return ExpandFormat(expansion, pairs, count);
}

// The bytes that EscapedFormatText replaces; all other bytes pass through unchanged.
constexpr AsciiCharSet kFormatEscapedBytes = AsciiCharSet().Add('\t').Add('\n').Add('\r').Add('{').Add('}');

}  // namespace

bool FormatScanner::Next(FormatToken& token) {
  // At the end, Next yields an empty literal at end_ and returns false, which ends the callers'
  // loops.
  if (position_ >= end_) {
    token = FormatToken{FormatToken::Literal, TextRange(end_, end_), end_};
    return false;
  }
  const auto remaining = static_cast<std::size_t>(end_ - position_);
  const char* open = static_cast<const char*>(std::memchr(position_, '{', remaining));
  // A placeholder runs from '{' to the first '}', with no nesting, so "{a{b}" gives the name
  // "a{b". A '}' inside a literal run is plain text. For example, "x{a}y" scans as literal x,
  // placeholder a, literal y.
  if (open == position_) {
    // Here open equals position_, so remaining is at least 1 and the search starts just past the
    // brace.
    const char* close = static_cast<const char*>(std::memchr(open + 1, '}', remaining - 1));
    if (close == nullptr) throw BadFormatStringError();
    token = FormatToken{FormatToken::Placeholder, TextRange(open + 1, close), close + 1};
  } else {
    // With no brace left, the rest is one literal.
    if (open == nullptr) open = end_;
    token = FormatToken{FormatToken::Literal, TextRange(position_, open), open};
  }
  position_ = token.next;
  return true;
}

std::span<const FormatEscapeEntry> FormatEscapeTable() {
  static constexpr FormatEscapeEntry kTable[] = {
      {LiteralRange("_cbrace"), LiteralRange("}")}, {LiteralRange("_cr"), LiteralRange("\r")},
      {LiteralRange("_crlf"), LiteralRange("\r\n")}, {LiteralRange("_lf"), LiteralRange("\n")},
      {LiteralRange("_obrace"), LiteralRange("{")}, {LiteralRange("_tab"), LiteralRange("\t")},
  };
  return kTable;
}

// Escape names must appear in the table; any other name needs word characters after its first
// byte.
void ValidateFormatVariableName(TextRange name) {
  if (name.empty()) throw ImproperFormatVariableName();
  if (name[0] == '_') {
    if (FindFormatEscape(name) == nullptr) throw UndefinedFormatVariable();
    return;
  }
  // The first byte is deliberately not checked: "{-ab}" is a valid name.
  for (const char c : name.Sub(1).View()) {
    if (!AsciiWordSet(c)) throw ImproperFormatVariableName();
  }
}

void BindFormatArguments(TextRange binding, const TextRange* values, std::size_t count, FormatBoundPair* pairs) {
  std::size_t bound = 0;
  FormatScanner scanner(binding);
  FormatToken token;
  while (scanner.Next(token)) {
    // Literal runs in the binding text are ignored, and escapes take no value.
    if (token.kind != FormatToken::Placeholder) continue;
    ValidateFormatVariableName(token.text);
    if (token.text[0] == '_') continue;
    // values[bound] is read only while bound < count, and any mismatch in the count raises.
    if (bound == count) throw TooManyFormatArguments();
    pairs[bound] = FormatBoundPair{token.text, values[bound]};
    ++bound;
  }
  if (bound < count) throw TooFewFormatArguments();
  // Sorted so that ResolveEscapeVariable can binary-search; pairs must have room for count
  // entries.
  std::sort(pairs, pairs + count, FormatPairLess);
}

TextRange ResolveEscapeVariable(TextRange name, const FormatBoundPair* pairs, std::size_t count) {
  if (name.empty()) throw ImproperFormatVariableName();
  if (name[0] == '_') {
    if (const FormatEscapeEntry* escape = FindFormatEscape(name)) return escape->value;
    throw UndefinedFormatVariable();
  }
  const FormatBoundPair* end = pairs + count;
  // Needs the pairs sorted by FormatPairLess, as BindFormatArguments leaves them.
  const FormatBoundPair* it = std::lower_bound(pairs, end, FormatBoundPair{name, TextRange()}, FormatPairLess);
  if (it == end || !Equals(it->name, name)) throw UndefinedFormatVariable();
  return it->value;
}

AutoUString<UTF8> ExpandFormat(TextRange expansion, const FormatBoundPair* pairs, std::size_t count) {
  // Measure first, so the result is allocated once and only when every placeholder resolves.
  std::size_t length = 0;
  FormatToken token;
  for (FormatScanner scanner(expansion); scanner.Next(token);) {
    length += (token.kind == FormatToken::Literal ? token.text : ResolveEscapeVariable(token.text, pairs, count)).size();
  }
  // The result's length is a 32-bit count.
  if (length > UINT32_MAX) throw std::length_error("formatted text too long");
  AutoUString<UTF8> result(static_cast<std::uint32_t>(length), 0);
  char* out = result.Start();
  for (FormatScanner scanner(expansion); scanner.Next(token);) {
    const TextRange piece =
        token.kind == FormatToken::Literal ? token.text : ResolveEscapeVariable(token.text, pairs, count);
    // An empty piece is not copied, so memcpy is never handed a pointer that may not be valid.
    if (!piece.empty()) std::memcpy(out, piece.begin(), piece.size());
    out += piece.size();
  }
  return result;
}

// A null pointer is read as an empty format.
FormatArgs FormatStringFromCString(const char* text) { return ResolveFormatOverride(CStringRangeOrEmpty(text)); }

AutoUString<UTF8> Format0(const FormatArgsOf<0>& a) { return FormatWithValues(a.binding, a.expansion, nullptr, 0); }
AutoUString<UTF8> Format1(const FormatArgsOf<1>& a) {
  return FormatWithValues(a.binding, a.expansion, a.values.data(), 1);
}
AutoUString<UTF8> Format2(const FormatArgsOf<2>& a) {
  return FormatWithValues(a.binding, a.expansion, a.values.data(), 2);
}
AutoUString<UTF8> Format3(const FormatArgsOf<3>& a) {
  return FormatWithValues(a.binding, a.expansion, a.values.data(), 3);
}
AutoUString<UTF8> Format4(const FormatArgsOf<4>& a) {
  return FormatWithValues(a.binding, a.expansion, a.values.data(), 4);
}
AutoUString<UTF8> Format5(const FormatArgsOf<5>& a) {
  return FormatWithValues(a.binding, a.expansion, a.values.data(), 5);
}

AutoUString<UTF8> Format0(const char* format) { return Format0(FormatStringFromCString(format)); }
// Values are taken in the order their placeholders appear in the binding text.
AutoUString<UTF8> Format1(const char* format, TextRange a) { return Format1(FormatStringFromCString(format).Add(a)); }
AutoUString<UTF8> Format2(const char* format, TextRange a, TextRange b) {
  return Format2(FormatStringFromCString(format).Add(a).Add(b));
}
AutoUString<UTF8> Format3(const char* format, TextRange a, TextRange b, TextRange c) {
  return Format3(FormatStringFromCString(format).Add(a).Add(b).Add(c));
}
AutoUString<UTF8> Format4(const char* format, TextRange a, TextRange b, TextRange c, TextRange d) {
  return Format4(FormatStringFromCString(format).Add(a).Add(b).Add(c).Add(d));
}
AutoUString<UTF8> Format5(const char* format, TextRange a, TextRange b, TextRange c, TextRange d, TextRange e) {
  return Format5(FormatStringFromCString(format).Add(a).Add(b).Add(c).Add(d).Add(e));
}

AutoUString<UTF8> FormatWindowsError(std::uint32_t code) {
  const AutoUString<UTF8> message = WindowsErrorText(code, nullptr, 0);
  return Format2(FormatArgs().SetFormat("Windows Error 0x{e}: {s}").Add(FormatHex32(code, 1)).Add(message));
}

// Text with none of the escaped bytes is kept as input_ alone, with no copy, and escaped_ stays
// false. Otherwise each such byte becomes its escape placeholder, so "a{b" becomes "a{_obrace}b".
EscapedFormatText::EscapedFormatText(TextRange text) : input_(text) {
  const std::string_view bytes = text.View();
  if (std::none_of(bytes.begin(), bytes.end(), kFormatEscapedBytes)) return;
  escaped_ = true;
  storage_.Reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    switch (bytes[i]) {
      case '\t': storage_.Append("{_tab}"); break;
      case '\n': storage_.Append("{_lf}"); break;
      case '{': storage_.Append("{_obrace}"); break;
      case '}': storage_.Append("{_cbrace}"); break;
      case '\r':
        // A CR followed by an LF becomes a single {_crlf} and the LF is skipped; a lone CR becomes
        // {_cr}.
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
          storage_.Append("{_crlf}");
          ++i;
        } else {
          storage_.Append("{_cr}");
        }
        break;
      default: storage_.Append(bytes[i]);
    }
  }
}

EscapedFormatText EscapeForFormat(TextRange text) { return EscapedFormatText(text); }
