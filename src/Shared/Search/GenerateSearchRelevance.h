#pragma once

// Turns a search definition into one relevance expression that is true exactly on the computers
// the search selects, looking the groups and properties that its components name up in the
// server's data.

#include <cstdint>

#include "Shared/Store/ContentImportMaps.h"
#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/CharacterSets.h"
#include "text/TextRange.h"

class Masthead;
class PropagationSite;
struct SearchDefinition;

class UnableToGenerateRelevance : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

struct SearchRelevance {
  // A component named a group the relevance does not express (a reference, or a name not found).
  bool unresolvedGroup = false;
  // A component named a property the relevance does not express (a reference, or not found).
  bool unresolvedProperty = false;
  // No component was processed.
  bool empty = true;
  AutoUString<UTF8> relevance;
};

// The relevance of the definition for the site. The definition is read, never changed. Without
// `strict` a group or property that cannot be found is skipped and marked; with it the search is
// refused. A search joined by intersection is refused whenever something is left unresolved, as a
// skipped clause would widen its target.
SearchRelevance GenerateSearchRelevance(const ComputerGroupMap& groups, const RetrievedPropertyMap& properties,
                                        const Masthead& masthead, const PropagationSite& site,
                                        const SearchDefinition& definition, bool modernClients,
                                        const IANANamedTextEncoding& encoding, bool strict);

// One property clause: whether the question's value, as lower-case text, contains or equals the
// search text (comparisons 0 to 3).
AutoUString<UTF8> GenerateQuestionRelevance(TextRange questionText, std::int32_t comparison, TextRange searchText,
                                            const IANANamedTextEncoding& encoding);

// The key of the first computer group, in the map's order, that is usable for the site and has the
// name (ASCII case ignored); none when there is none.
const ContentObjectKey* FindComputerGroupByName(TextRange name, const ComputerGroupMap& groups,
                                                const PropagationSite& site);
// Groups that are not automatic are usable everywhere; an automatic one in its own site, in the
// master action site's, and everywhere when it was issued in the master action site.
bool IsGroupUsableForSite(const ContentObject& group, const PropagationSite& site);
// The relevance that is true on the members of the group.
AutoUString<UTF8> ComputerGroupRelevance(const ContentObject& group, const Masthead& masthead);
