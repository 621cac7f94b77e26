#pragma once

#include <vector>

#include "text/AutoUString.h"
#include "text/TextRange.h"

class IANANamedTextEncoding;

// Builders of relevance expressions from smaller clauses. Every result is a new text; the clauses
// are inserted as they stand, so a caller that needs a literal quotes it first.

// "({a}) AND ({b})" of the trimmed clauses; a clause that is blank or "true" (any case) yields the
// other clause exactly as given.
AutoUString<UTF8> RelevanceAnd(TextRange a, TextRange b);
// "({a}) OR ({b})"; as RelevanceAnd with "false" as the neutral clause.
AutoUString<UTF8> RelevanceOr(TextRange a, TextRange b);
// "(c1) AND (c2) AND ..." of the clauses untrimmed; one clause as given; none gives "false".
AutoUString<UTF8> RelevanceAndAll(const std::vector<AutoUString<UTF8>>& clauses);
// "(c1) OR (c2) OR ..."; one clause as given; none gives "false".
AutoUString<UTF8> RelevanceOrAll(const std::vector<AutoUString<UTF8>>& clauses);
// "not ({s})", neither trimmed nor simplified.
AutoUString<UTF8> RelevanceNot(TextRange s);
AutoUString<UTF8> RelevanceIfThenElse(TextRange ifClause, TextRange thenClause, TextRange elseClause);
AutoUString<UTF8> RelevanceAsString(TextRange s);
// "exists true whose (if true then ({s}) else false)" of the trimmed clause; empty for a blank one.
AutoUString<UTF8> RelevanceExistsTrueWhose(TextRange s);

// A relevance string literal: the text between double quotes, every byte outside printable ASCII
// and the double quote, percent sign, apostrophe and backslash written as "%" and two lower-case
// hexadecimal digits.
AutoUString<UTF8> RelevanceQuote(TextRange utf8);
// The same for text in the ANSI code page; the escaped literal is pure ASCII and so the same in
// UTF-8.
AutoUString<UTF8> RelevanceQuoteAnsi(TextRange ansi);
// The same after converting the UTF-8 text into the named encoding, whose bytes are escaped; a
// failing conversion raises its CharacterSetResult.
AutoUString<UTF8> RelevanceQuoteEncoded(TextRange utf8, const IANANamedTextEncoding& encoding);
