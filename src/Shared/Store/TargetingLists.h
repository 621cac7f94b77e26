#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// A computer name that cannot stand inside a relevance string literal: it holds a double quote, a
// percent sign or a control character.
class InvalidComputerName : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

using ComputerNameSet = std::set<AutoUString<UTF8>>;  // byte order, case-sensitive

// Empties the set and fills it from a list text: a double quote, "|", each ID followed by "|", a
// double quote. Items that are no decimal number become 0; a non-empty text that does not begin
// with a double quote raises RequirementFailure.
void ParseComputerIDList(TextRange text, std::set<std::uint32_t>& ids);
// The list text of the IDs in the vector's order; empty for no IDs.
AutoUString<UTF8> ComputerIDListText(const std::vector<std::uint32_t>& ids);

// Adds the names of a text of one name per line to the set (not emptied first). Leading white space
// is skipped, blanks at the end of a line stay; empty lines give no name. A name holding a double
// quote, a percent sign or a control character raises InvalidComputerName and adds nothing.
void ParseComputerNameList(TextRange text, ComputerNameSet& names);
// The names in set order joined by CR LF.
AutoUString<UTF8> ComputerNameListText(const ComputerNameSet& names);
// A double quote, "|", each name lower-cased followed by "|", a double quote. Raises
// InvalidComputerName as the list reader does.
AutoUString<UTF8> ComputerNameMembershipList(const ComputerNameSet& names);

// The relevance that tests whether `expression` (such as "computer id as string") is one of the
// items of a membership list text. Lists above 500 bytes in the ANSI code page are split into a
// "rope" of quoted pieces of at most 500 bytes, cut between characters.
AutoUString<UTF8> BuildSetMembershipRelevance(TextRange listText, TextRange expression);
