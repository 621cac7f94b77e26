/*
 * Builds relevance expressions as text: clauses are combined with AND, OR, not and if-then-else in
 * parenthesised form, and byte strings become quoted literals with percent escapes. Each builder
 * passes its pieces to RelevanceJoin, which sizes one buffer for all of them before appending. The
 * two-clause combiners trim their clauses and drop a neutral one, and the list combiners wrap the
 * joined list in parentheses. The three quoting functions differ only in the bytes they hand to
 * RelevanceQuoteBytes.
 */
#include "text/RelevanceText.h"

#include <cstdint>
#include <initializer_list>
#include <stdexcept>

#include "text/CharacterSets.h"
#include "text/TextOperations.h"

namespace {

// Pieces laid end to end in one allocation.
AutoUString<UTF8> RelevanceJoin(std::initializer_list<TextRange> pieces) {
  // The total is summed in size_t and checked before narrowing to the constructor's 32-bit sizes;
  // the buffer starts empty, with room for every piece.
  std::size_t total = 0;
  for (const TextRange& piece : pieces) total += piece.size();
  if (total > UINT32_MAX) throw std::length_error("AutoUString too long");
  AutoUString<UTF8> out(0, static_cast<std::uint32_t>(total));
  for (const TextRange& piece : pieces) out.Append(piece);
  return out;
}

bool IsNeutralClause(TextRange trimmed, TextRange neutral) {
  return trimmed.empty() || EqualsIgnoreCaseAscii(trimmed, neutral);
}

AutoUString<UTF8> RelevanceCombine(TextRange a, TextRange b, TextRange neutral, TextRange joiner) {
  const TextRange trimmedA = TrimWhitespace(a);
  // The other clause is returned as given, untrimmed: RelevanceAnd("true", " x ") yields " x ".
  // When both clauses are neutral, the second is returned.
  if (IsNeutralClause(trimmedA, neutral)) return AutoUString<UTF8>(b);
  const TextRange trimmedB = TrimWhitespace(b);
  if (IsNeutralClause(trimmedB, neutral)) return AutoUString<UTF8>(a);
  // Here both clauses are trimmed and wrapped: "a" and " b" give "(a) AND (b)", with the joiner
  // supplying the inner parentheses.
  return RelevanceJoin({LiteralRange("("), trimmedA, joiner, trimmedB, LiteralRange(")")});
}

AutoUString<UTF8> RelevanceCombineAll(const std::vector<AutoUString<UTF8>>& clauses, TextRange joiner) {
  // An empty list gives "false" for AND and OR alike.
  if (clauses.empty()) return AutoUString<UTF8>("false");
  if (clauses.size() == 1) return clauses.front();
  const AutoUString<UTF8> joined = JoinLines(clauses, joiner);
  // The outer parentheses pair with the joiner's: {"a","b","c"} gives "(a) AND (b) AND (c)".
  return RelevanceJoin({LiteralRange("("), joined.Range_(), LiteralRange(")")});
}

constexpr AsciiCharSet MakeRelevanceStringSet() {
  AsciiCharSet set;
  // This is printable ASCII from '!' to '~' plus space; the four bytes removed next are printable
  // but are still escaped.
  set.AddRange('!', '~').Add(' ');
  set.Remove('"').Remove('%').Remove('\'').Remove('\\');
  return set;
}
constinit const AsciiCharSet kRelevanceStringSet = MakeRelevanceStringSet();

AutoUString<UTF8> RelevanceQuoteBytes(TextRange bytes) {
  std::size_t escaped = 0;
  for (const char c : bytes.View())
    if (!kRelevanceStringSet(c)) ++escaped;
  // Each escaped byte grows from one byte to three, and the quotes add two: "a%b", of size 3 with
  // one escape, gives 3 + 2 + 2 = 7 bytes.
  const std::size_t total = bytes.size() + 2 * escaped + 2;
  if (total > UINT32_MAX) throw std::length_error("AutoUString too long");
  // Length and capacity are both set to the total, so the bytes are written directly through
  // Start, without Append.
  AutoUString<UTF8> out(static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(total));
  char* p = out.Start();
  *p++ = '"';
  for (const char c : bytes.View()) {
    if (kRelevanceStringSet(c)) {
      *p++ = c;
    } else {
      const unsigned value = static_cast<unsigned char>(c);
      *p++ = '%';
      *p++ = HexDigitChar(value >> 4);
      *p++ = HexDigitChar(value);
    }
  }
  *p = '"';
  return out;
}

}  // namespace

AutoUString<UTF8> RelevanceAnd(TextRange a, TextRange b) {
  return RelevanceCombine(a, b, LiteralRange("true"), LiteralRange(") AND ("));
}

AutoUString<UTF8> RelevanceOr(TextRange a, TextRange b) {
  return RelevanceCombine(a, b, LiteralRange("false"), LiteralRange(") OR ("));
}

AutoUString<UTF8> RelevanceAndAll(const std::vector<AutoUString<UTF8>>& clauses) {
  return RelevanceCombineAll(clauses, LiteralRange(") AND ("));
}

AutoUString<UTF8> RelevanceOrAll(const std::vector<AutoUString<UTF8>>& clauses) {
  return RelevanceCombineAll(clauses, LiteralRange(") OR ("));
}

AutoUString<UTF8> RelevanceNot(TextRange s) { return RelevanceJoin({LiteralRange("not ("), s, LiteralRange(")")}); }

AutoUString<UTF8> RelevanceIfThenElse(TextRange ifClause, TextRange thenClause, TextRange elseClause) {
  return RelevanceJoin({LiteralRange("if ("), ifClause, LiteralRange(") then ("), thenClause, LiteralRange(") else ("),
                        elseClause, LiteralRange(")")});
}

AutoUString<UTF8> RelevanceAsString(TextRange s) {
  return RelevanceJoin({LiteralRange("("), s, LiteralRange(") as string")});
}

AutoUString<UTF8> RelevanceExistsTrueWhose(TextRange s) {
  const TextRange trimmed = TrimWhitespace(s);
  if (trimmed.empty()) return AutoUString<UTF8>();
  return RelevanceJoin({LiteralRange("exists true whose (if true then ("), trimmed, LiteralRange(") else false)")});
}

AutoUString<UTF8> RelevanceQuote(TextRange utf8) { return RelevanceQuoteBytes(utf8); }

AutoUString<UTF8> RelevanceQuoteAnsi(TextRange ansi) { return RelevanceQuoteBytes(ansi); }

AutoUString<UTF8> RelevanceQuoteEncoded(TextRange utf8, const IANANamedTextEncoding& encoding) {
  AutoUString<IANANamedTextEncoding> converted;
  const CharacterSetResult result =
      ConvertNamedEncoding(EncodedTextRange(UTF8TextEncoding(), utf8), encoding, converted);
  // A failed conversion is thrown as the CharacterSetResult itself.
  if (!result.IsSuccess()) throw result;
  return RelevanceQuoteBytes(converted.Range_());
}
