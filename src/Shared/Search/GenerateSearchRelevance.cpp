/*
 * Builds the relevance text for a saved search. GenerateSearchRelevance walks the definition's
 * components in order and turns each into at most one clause. Relevance components go through
 * RelevanceTestClause, group-name components through FindComputerGroupByName and
 * ComputerGroupRelevance, and property components through GenerateQuestionRelevance on the
 * property's question. References and failed lookups set the unresolved flags instead of adding a
 * clause. The clauses are then joined by AND or OR and combined with a client-version test.
 */
#include "Shared/Search/GenerateSearchRelevance.h"

#include <vector>

#include "Shared/Store/ContentKinds.h"
#include "Shared/Store/Property/ReservedProperties.h"
#include "Shared/Store/PropagationSite.h"
#include "Shared/Store/SearchDefinition.h"
#include "Shared/Store/TargetingData.h"
#include "foundation/Format.h"
#include "platform/RequirementFailure.h"
#include "text/NumberText.h"
#include "text/RelevanceText.h"

namespace {

// Source name passed to RaiseRequirementFailure when a comparison code is out of range.
constexpr char kSearchRelevanceSource[] = "QXL\\Shared\\Search\\GenerateSearchRelevance";

// Indexed by the comparison code: 0 contains, 1 does not contain, 2 equals, 3 does not equal.
constexpr const char* kQuestionTemplates[] = {
    "exists ({questionText}) whose (it as string as lowercase contains {test})",
    "not exists ({questionText}) whose (it as string as lowercase contains {test})",
    "exists ({questionText}) whose (it as string as lowercase = {test})",
    "not exists ({questionText}) whose (it as string as lowercase = {test})",
};
constexpr char kAutomaticGroupTemplate[] = "member of group {id} of site {tag}";
constexpr char kGroupSettingTemplate[] = "exists setting {name} whose (value of it is \"True\") of client";
constexpr char kSubscribedSitesQuestion[] = "names of sites whose (name of it does not start with \"opsite\")";
constexpr char kModernClients[] = "version of client >= \"6.0.0.0\"";
constexpr char kLegacyClients[] = "version of client < \"6.0.0.0\"";
constexpr std::int32_t kSubscribedSitesProperty = 17;
// Component kinds outside SearchComponentKind: -6 is skipped entirely, -7 is rebuilt from its
// second* fields, -5 looks a computer group up by name.
constexpr std::int32_t kIgnoredComponent = -6;
constexpr std::int32_t kRewrittenComponent = -7;
constexpr std::int32_t kGroupByName = -5;

// Only space, tab, CR and LF count as blank, and empty text is blank too.
bool IsBlank(TextRange text) {
  for (const char c : text.View()) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// The clause of a relevance test; a blank one would vanish from the join and widen the search.
AutoUString<UTF8> RelevanceTestClause(const SearchComponent& component) {
  if (IsBlank(component.relevance.Range_()))
    throw UnableToGenerateRelevance(LiteralRange("Cannot add blank relevance clause."));
  AutoUString<UTF8> clause = RelevanceExistsTrueWhose(component.relevance.Range_());
  // Only kIsFalse negates the exists clause; every other comparison keeps it as is.
  if (component.comparison == SearchComparison::kIsFalse) clause = RelevanceNot(clause.Range_());
  return clause;
}

}  // namespace

AutoUString<UTF8> GenerateQuestionRelevance(TextRange questionText, std::int32_t comparison, TextRange searchText,
                                            const IANANamedTextEncoding& encoding) {
  // The search text is quoted in the given encoding and lowered inside the relevance, so both
  // sides compare in lower case; for comparison 1 the result reads not exists (Q) whose (it as
  // string as lowercase contains, followed by the quoted text and " as lowercase".
  AutoUString<UTF8> test = RelevanceQuoteEncoded(searchText, encoding);
  test.Append(LiteralRange(" as lowercase"));
  // The range check guards the array index below: a code outside 0 to 3 raises a requirement
  // failure rather than reading past the templates.
  if (comparison < 0 || comparison > 3) RaiseRequirementFailure(kSearchRelevanceSource, 80, "false");
  return Format2(kQuestionTemplates[comparison], questionText, test.Range_());
}

bool IsGroupUsableForSite(const ContentObject& group, const PropagationSite& site) {
  // Site and issuer names are matched ignoring ASCII case; an automatic group that matches neither
  // the custom nor the operator test is usable only when the master action site is involved on
  // either side.
  if (group.targeting.kind != ActionTargeting::kAutoGroup) return true;
  const IssuingFields& issuing = group.issuing;
  if (issuing.hasCustomSite && site.IsCustom() &&
      EqualsIgnoreCaseAscii(issuing.customSite.Name(), site.GetCustomSiteName())) {
    return true;
  }
  if (issuing.isOperatorSite && site.IsOperator() &&
      EqualsIgnoreCaseAscii(issuing.issuer.Range_(), site.GetOperatorName())) {
    return true;
  }
  return issuing.IsInMasterSite() || site.IsMasterActionSite();
}

const ContentObjectKey* FindComputerGroupByName(TextRange name, const ComputerGroupMap& groups,
                                                const PropagationSite& site) {
  for (const auto& [key, group] : groups) {
    // Content that is not a computer group, or a group not usable for the site, is passed over
    // even when its name matches.
    if (group.tovrelType != TovrelTypes::kComputerGroup || !IsGroupUsableForSite(group, site)) continue;
    // The pointer refers into groups and stays valid only while that map is left unchanged.
    if (EqualsIgnoreCaseAscii(group.name.Range_(), name)) return &key;
  }
  return nullptr;
}

AutoUString<UTF8> ComputerGroupRelevance(const ContentObject& group, const Masthead& masthead) {
  // Automatic groups test membership by id and issuing site. Others test a client setting for the
  // value "True", named __Group_1_ plus the group name for correlated definitions and __Group_0_
  // plus it otherwise.
  if (group.targeting.kind == ActionTargeting::kAutoGroup) {
    const AutoUString<UTF8> id = DecimalText(static_cast<std::int64_t>(group.id));
    const AutoUString<UTF8> tag = RelevanceQuote(SiteNameOf(group.issuing.IssuingSite(), masthead).Range_());
    return Format2(kAutomaticGroupTemplate, id.Range_(), tag.Range_());
  }
  const AutoUString<UTF8> setting = Format1(
      group.correlatedGroupDefinition ? "__Group_1_{name}" : "__Group_0_{name}", group.name.Range_());
  // The setting name is quoted in the deployment's encoding, not the caller's search encoding.
  const AutoUString<UTF8> quoted = RelevanceQuoteEncoded(setting.Range_(), DeploymentTextEncoding());
  return Format1(kGroupSettingTemplate, quoted.Range_());
}

SearchRelevance GenerateSearchRelevance(const ComputerGroupMap& groups, const RetrievedPropertyMap& properties,
                                        const Masthead& masthead, const PropagationSite& site,
                                        const SearchDefinition& definition, bool modernClients,
                                        const IANANamedTextEncoding& encoding, bool strict) {
  SearchRelevance result;
  std::vector<AutoUString<UTF8>> clauses;
  // component is a copy, so rewriting its fields or storing a generated relevance in it leaves the
  // definition untouched.
  for (SearchComponent component : definition.components) {
    if (component.kind == kIgnoredComponent) continue;
    // Any component that is not ignored clears empty, even one that yields no clause.
    result.empty = false;
    switch (component.kind) {
      case SearchComponentKind::kGroupReference:
        result.unresolvedGroup = true;
        break;
      case SearchComponentKind::kPropertyReference:
        result.unresolvedProperty = true;
        break;
      case SearchComponentKind::kRelevance:
        clauses.push_back(RelevanceTestClause(component));
        break;
      // The second* fields replace the first ones before the clause is built, so secondComparison
      // decides whether it is negated.
      case kRewrittenComponent:
        component.kind = component.secondKind;
        component.siteID = component.secondSiteID;
        component.analysisID = component.secondAnalysisID;
        component.propertyID = component.secondPropertyID;
        component.comparison = component.secondComparison;
        clauses.push_back(RelevanceTestClause(component));
        break;
      case kGroupByName: {
        const ContentObjectKey* key = FindComputerGroupByName(component.searchText.Range_(), groups, site);
        if (key == nullptr) {
          if (strict) {
            throw UnableToGenerateRelevance(Format1("No such group name: {name}", component.searchText.Range_()));
          }
          result.unresolvedGroup = true;
          break;
        }
        // groups.at cannot miss here, because the key came from the same map.
        AutoUString<UTF8> clause = RelevanceExistsTrueWhose(ComputerGroupRelevance(groups.at(*key), masthead).Range_());
        // kIsNotMember negates the membership test; any other comparison keeps it.
        if (component.comparison == SearchComparison::kIsNotMember) clause = RelevanceNot(clause.Range_());
        clauses.push_back(std::move(clause));
        break;
      }
      default: {
        // Properties are keyed by site, analysis and property ID together.
        const auto found =
            properties.find(RetrievedPropertyID{component.siteID, component.analysisID, component.propertyID});
        if (found == properties.end()) {
          if (strict) throw NoSuchRetrievedPropertyID();
          result.unresolvedProperty = true;
          break;
        }
        const RetrievedProperty& property = found->second;
        // The reserved subscribed-sites property gets a fixed question listing site names that do
        // not start with opsite, instead of the property's own question.
        const bool subscribedSites = property.kind == RetrievedProperty::Reserved &&
                                     FindReservedPropertyID(property.name.Range_()) == kSubscribedSitesProperty;
        const TextRange question = subscribedSites ? LiteralRange(kSubscribedSitesQuestion) : property.Question();
        component.relevance =
            GenerateQuestionRelevance(question, component.comparison, component.searchText.Range_(), encoding);
        clauses.push_back(RelevanceExistsTrueWhose(component.relevance.Range_()));
        break;
      }
    }
  }
  // Raised even without strict: for example, an intersection of a relevance clause and an unknown
  // group name is refused rather than reduced to the relevance clause alone.
  if (definition.joinByIntersection == 1 && (result.unresolvedGroup || result.unresolvedProperty)) {
    throw UnableToGenerateRelevance(
        LiteralRange("Cannot generate the relevance of a search that must match every component: a group or "
                     "property it names cannot be found."));
  }
  // No clauses gives the literal false with no version test, so the search selects nothing; this
  // covers a union whose components were all ignored or unresolved.
  if (clauses.empty()) {
    result.relevance = AutoUString<UTF8>(LiteralRange("false"));
    return result;
  }
  const AutoUString<UTF8> joined =
      definition.joinByIntersection == 1 ? RelevanceAndAll(clauses) : RelevanceOrAll(clauses);
  result.relevance = modernClients ? RelevanceAnd(LiteralRange(kModernClients), joined.Range_())
                                   : RelevanceOr(LiteralRange(kLegacyClients), joined.Range_());
  return result;
}
