/*
 * Holds the fixed tables behind the action settings vocabulary and converts through them. Interval
 * indexes map to display names, relevance text and lengths, and lengths and names map back to
 * indexes. Enumeration values convert to and from their stored names, and each enumeration table
 * is positional, so an entry's place is its value. The same code reads and writes the XML forms of
 * UI group constraints and success criteria and builds the deploy-link text. Interval lookups that
 * miss fall back to index 0 rather than failing, while an unknown enumeration name throws.
 */
#include "Shared/Store/ActionSettingsVocabulary.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "foundation/Format.h"
#include "platform/RequirementFailure.h"
#include "text/Codecs.h"
#include "text/Transcoders.h"
#include "text/XMLReader.h"
#include "text/XMLValues.h"
#include "text/XMLWriter.h"
#include "text/XercesReader.h"

namespace {

// Source names passed to RaiseRequirementFailure with each failure.
constexpr char kIntervalSource[] = "QXL\\Shared\\Store\\ActionPreset\\ActionMessageTimeInterval";
constexpr char kGroupConstraintSource[] = "QXL\\Shared\\Store\\ActionPreset\\UIGroupConstraint";

struct IntervalRow {
  TextRange displayName;
  TextRange relevanceText;
  std::int64_t seconds;
};

// Row position is the interval index, in order of increasing length. Some relevance texts start
// with a space, and they are returned exactly as stored.
constexpr IntervalRow kIntervals[ActionMessageTimeInterval::kCount] = {
    {LiteralRange("1 minute"), LiteralRange("minute"), 60},
    {LiteralRange("2 minutes"), LiteralRange(" 2 * minute"), 120},
    {LiteralRange("3 minutes"), LiteralRange(" 3 * minute"), 180},
    {LiteralRange("4 minutes"), LiteralRange(" 4 * minute"), 240},
    {LiteralRange("5 minutes"), LiteralRange(" 5 * minute"), 300},
    {LiteralRange("10 minutes"), LiteralRange("10 * minute"), 600},
    {LiteralRange("15 minutes"), LiteralRange("15 * minute"), 900},
    {LiteralRange("30 minutes"), LiteralRange("30 * minute"), 1800},
    {LiteralRange("1 hour"), LiteralRange("hour"), 3600},
    {LiteralRange("2 hours"), LiteralRange(" 2 * hour"), 7200},
    {LiteralRange("4 hours"), LiteralRange(" 4 * hour"), 14400},
    {LiteralRange("6 hours"), LiteralRange(" 6 * hour"), 21600},
    {LiteralRange("8 hours"), LiteralRange(" 8 * hour"), 28800},
    {LiteralRange("12 hours"), LiteralRange("12 * hour"), 43200},
    {LiteralRange("1 day"), LiteralRange("day"), 86400},
    {LiteralRange("2 days"), LiteralRange(" 2 * day"), 172800},
    {LiteralRange("3 days"), LiteralRange(" 3 * day"), 259200},
    {LiteralRange("5 days"), LiteralRange(" 5 * day"), 432000},
    {LiteralRange("7 days"), LiteralRange(" 7 * day"), 604800},
    {LiteralRange("15 days"), LiteralRange("15 * day"), 1296000},
    {LiteralRange("30 days"), LiteralRange("30 * day"), 2592000},
};

// The display names in byte order with their indexes, built once, for a binary search.
struct NamedIndex {
  TextRange name;
  std::int32_t index;
};

// Built once on first use. Byte order puts "1 day", "1 hour" and "1 minute" before "10 minutes",
// since a space sorts below "0", and "2 days" after "15 minutes".
const std::array<NamedIndex, ActionMessageTimeInterval::kCount>& SortedIntervalNames() {
  static const std::array<NamedIndex, ActionMessageTimeInterval::kCount> sorted = [] {
    std::array<NamedIndex, ActionMessageTimeInterval::kCount> rows{};
    for (std::int32_t i = 0; i < ActionMessageTimeInterval::kCount; ++i) rows[i] = {kIntervals[i].displayName, i};
    // Must order exactly as the lower_bound comparison in IntervalIndexFromName does, or the
    // search misses names.
    std::sort(rows.begin(), rows.end(), [](const NamedIndex& a, const NamedIndex& b) { return LessBytes(a.name, b.name); });
    return rows;
  }();
  return sorted;
}

// Negative and too-large indexes both raise, so no row is read for them.
void CheckIntervalIndex(std::int32_t index, std::int32_t line) {
  if (index < 0 || index >= ActionMessageTimeInterval::kCount) {
    RaiseRequirementFailure(kIntervalSource, line, "index < ActionMessageTimeInterval::Count");
  }
}

// A small enumeration: its stored names indexed by value.
template <class Enum, class Error, std::size_t N>
Enum EnumFromName(const TextRange (&names)[N], TextRange name) {
  // Linear search for an exact match. A name's position is the value it converts to, so names must
  // be listed in enum order.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  // A name in no slot throws a default-made Error; there is no fallback value.
  throw Error();
}

template <class Enum, std::size_t N>
TextRange EnumName(const TextRange (&names)[N], Enum value) {
  const auto index = static_cast<std::size_t>(value);
  // A value past the table gives an empty range, not a throw.
  return index < N ? names[index] : TextRange();
}

// The position of each name is the value it converts to and from.
constexpr TextRange kActiveUserRequirementNames[] = {LiteralRange("NoRequirement"), LiteralRange("RequireUser"),
                                                     LiteralRange("RequireNoUser")};
// Parallel to the names above: "exists current user" converts to the same value as "RequireUser".
constexpr TextRange kActiveUserRequirementRelevance[] = {LiteralRange("true"), LiteralRange("exists current user"),
                                                         LiteralRange("not exists current user")};
constexpr TextRange kActiveUserTypeNames[] = {LiteralRange("AllUsers"), LiteralRange("LocalUsers"),
                                              LiteralRange("UsersOfGroups")};
constexpr TextRange kRetryWaitBehaviorNames[] = {LiteralRange("WaitForInterval"), LiteralRange("WaitForReboot")};
constexpr TextRange kActionDeadlineBehaviorNames[] = {LiteralRange("ForceToRun"), LiteralRange("RunAutomatically")};
constexpr TextRange kPreActionDeadlineTypeNames[] = {LiteralRange("Interval"), LiteralRange("Absolute")};
constexpr TextRange kPostActionBehaviorNames[] = {LiteralRange("Nothing"), LiteralRange("Restart"),
                                                  LiteralRange("Shutdown")};
// Read only by WriteSuccessCriteria, indexed by option value.
constexpr TextRange kSuccessCriteriaOptionNames[] = {LiteralRange("OriginalRelevance"), LiteralRange("RunToCompletion"),
                                                     LiteralRange("CustomRelevance")};

}  // namespace

// Raises on an index outside the table.
TextRange IntervalDisplayName(std::int32_t index) {
  CheckIntervalIndex(index, 130);
  return kIntervals[index].displayName;
}

TextRange IntervalRelevanceText(std::int32_t index) {
  CheckIntervalIndex(index, 161);
  return kIntervals[index].relevanceText;
}

std::int64_t IntervalLength(std::int32_t index) {
  // An index out of range does not raise: it gives row 0, one minute, so index 21 gives
  // 60,000,000. Index 0 takes the same branch and gets the same answer.
  if (index < 1 || index >= ActionMessageTimeInterval::kCount) return kIntervals[0].seconds * 1000000;
  return kIntervals[index].seconds * 1000000;
}

std::int32_t IntervalIndexFromLength(std::int64_t microseconds) {
  // Exact match only. A length between rows, such as 90,000,000 (90 s), gives 0, the same as one
  // minute.
  for (std::int32_t i = 0; i < ActionMessageTimeInterval::kCount; ++i) {
    if (kIntervals[i].seconds * 1000000 == microseconds) return i;
  }
  return 0;
}

std::int32_t IntervalIndexFromName(TextRange name) {
  const auto& sorted = SortedIntervalNames();
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                                   [](const NamedIndex& row, TextRange key) { return LessBytes(row.name, key); });
  // lower_bound finds the first name not below the key. Only an exact match returns its index;
  // anything else gives 0.
  return it != sorted.end() && it->name == name ? it->index : 0;
}

std::int32_t IntervalIndexFromDuration(const XMLElement& element) {
  // The XML duration is converted to microseconds first, so only a duration equal to a row's
  // length finds that row.
  return IntervalIndexFromLength(XMLDurationToTimeInterval(element.Text()));
}

// Unknown names throw UnknownActiveUserRequirement, and the other enumerations below throw their
// own Unknown types likewise.
ActiveUserRequirement ActiveUserRequirementFromName(TextRange name) {
  return EnumFromName<ActiveUserRequirement, UnknownActiveUserRequirement>(kActiveUserRequirementNames, name);
}
ActiveUserType ActiveUserTypeFromName(TextRange name) {
  return EnumFromName<ActiveUserType, UnknownActiveUserType>(kActiveUserTypeNames, name);
}
RetryWaitBehavior RetryWaitBehaviorFromName(TextRange name) {
  return EnumFromName<RetryWaitBehavior, UnknownRetryWaitBehavior>(kRetryWaitBehaviorNames, name);
}
ActionDeadlineBehavior ActionDeadlineBehaviorFromName(TextRange name) {
  return EnumFromName<ActionDeadlineBehavior, UnknownActionDeadlineBehavior>(kActionDeadlineBehaviorNames, name);
}
PreActionDeadlineType PreActionDeadlineTypeFromName(TextRange name) {
  return EnumFromName<PreActionDeadlineType, UnknownPreActionDeadlineType>(kPreActionDeadlineTypeNames, name);
}
PostActionBehavior PostActionBehaviorFromName(TextRange name) {
  return EnumFromName<PostActionBehavior, UnknownPostActionBehavior>(kPostActionBehaviorNames, name);
}
// The XML forms read the element's text and follow the same rules.
ActiveUserRequirement ActiveUserRequirementFromName(const XMLElement& element) {
  return ActiveUserRequirementFromName(element.Text());
}
ActiveUserType ActiveUserTypeFromName(const XMLElement& element) { return ActiveUserTypeFromName(element.Text()); }
ActionDeadlineBehavior ActionDeadlineBehaviorFromName(const XMLElement& element) {
  return ActionDeadlineBehaviorFromName(element.Text());
}
PreActionDeadlineType PreActionDeadlineTypeFromName(const XMLElement& element) {
  return PreActionDeadlineTypeFromName(element.Text());
}
// Matches against the relevance strings, not the names, and the text must equal one of them
// exactly.
ActiveUserRequirement ActiveUserRequirementFromRelevance(TextRange relevance) {
  return EnumFromName<ActiveUserRequirement, UnknownActiveUserRequirement>(kActiveUserRequirementRelevance, relevance);
}

// Values outside a table give an empty name.
TextRange ActiveUserRequirementName(ActiveUserRequirement value) { return EnumName(kActiveUserRequirementNames, value); }
TextRange ActiveUserTypeName(ActiveUserType value) { return EnumName(kActiveUserTypeNames, value); }
TextRange RetryWaitBehaviorName(RetryWaitBehavior value) { return EnumName(kRetryWaitBehaviorNames, value); }
TextRange ActionDeadlineBehaviorName(ActionDeadlineBehavior value) {
  return EnumName(kActionDeadlineBehaviorNames, value);
}
TextRange PreActionDeadlineTypeName(PreActionDeadlineType value) { return EnumName(kPreActionDeadlineTypeNames, value); }
TextRange PostActionBehaviorName(PostActionBehavior value) { return EnumName(kPostActionBehaviorNames, value); }

// Appends to constraints without clearing them, taking every child of element named name, so two
// such groups both contribute. Each child element becomes one constraint. An unknown child raises
// after the earlier ones have been appended.
void ReadUIGroupConstraints(const XMLElement& element, TextRange name, std::vector<UIGroupConstraint>& constraints) {
  for (const XMLElement& group : element.Children()) {
    if (group.NameRange() != name) continue;
    for (const XMLElement& child : group.Children()) {
      UIGroupConstraint constraint;
      const TextRange kind = child.NameRange();
      // Win9x and WinNT groups read no attributes; LocalGroup takes Name, and DomainGroup takes
      // Name and Sid.
      if (kind == LiteralRange("Win9xGroup")) {
        constraint.kind = UIGroupConstraint::Win9xGroup;
      } else if (kind == LiteralRange("WinNTGroup")) {
        constraint.kind = UIGroupConstraint::WinNTGroup;
      } else if (kind == LiteralRange("LocalGroup")) {
        constraint.kind = UIGroupConstraint::LocalGroup;
        constraint.name.Assign(child.Attribute("Name"));
      } else if (kind == LiteralRange("DomainGroup")) {
        constraint.kind = UIGroupConstraint::DomainGroup;
        constraint.name.Assign(child.Attribute("Name"));
        constraint.sid.Assign(child.Attribute("Sid"));
      } else {
        RaiseRequirementFailure(kGroupConstraintSource, 94, "unknown group constraint element");
      }
      constraints.push_back(std::move(constraint));
    }
  }
}

std::vector<UIGroupConstraint> ParseUIGroupConstraints(TextRange xml) {
  // The root's own name is not checked; groups are looked for among its children named
  // UIGroupConstraints.
  const std::unique_ptr<XMLElement> root = ParseXMLFromReader(xml);
  std::vector<UIGroupConstraint> constraints;
  ReadUIGroupConstraints(*root, LiteralRange("UIGroupConstraints"), constraints);
  return constraints;
}

// Entries are joined by commas, and a domain group adds a second comma between its name and its
// sid. Names and sids are percent-encoded with only unreserved characters kept, so a comma inside
// them cannot be mistaken for a separator. Example: the default list gives
// "S:Win9x,S:WinNT,L:Administrators".
AutoUString<UTF8> UIGroupConstraintsText(const std::vector<UIGroupConstraint>& constraints) {
  AutoUString<UTF8> text;
  const auto encoded = [](const AutoUString<UTF8>& value) {
    return UrlEncodeToStdString(value.begin(), value.end(), UrlUnreservedSet);
  };
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const UIGroupConstraint& c = constraints[i];
    if (i > 0) text.Append(',');
    switch (c.kind) {
      case UIGroupConstraint::Win9xGroup:
        text.Append(LiteralRange("S:Win9x"));
        break;
      case UIGroupConstraint::WinNTGroup:
        text.Append(LiteralRange("S:WinNT"));
        break;
      case UIGroupConstraint::LocalGroup:
        text.Append(LiteralRange("L:"));
        text.Append(StringRange(encoded(c.name)));
        break;
      case UIGroupConstraint::DomainGroup:
        text.Append(LiteralRange("D:"));
        text.Append(StringRange(encoded(c.name)));
        text.Append(',');
        text.Append(StringRange(encoded(c.sid)));
        break;
      // Any other kind raises, and the text built so far is discarded.
      default:
        RaiseRequirementFailure(kGroupConstraintSource, 240, "unknown group constraint kind");
    }
  }
  return text;
}

// Every child named name is applied in turn, so the last one wins. A recognised Option sets the
// option, and any other value sets OriginalRelevance; without the attribute the option keeps its
// earlier value. Custom relevance text is copied only when the option in force is CustomRelevance.
void ReadSuccessCriteria(const XMLElement& element, TextRange name, SuccessCriteria& criteria) {
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() != name) continue;
    if (child.HasAttribute("Option")) {
      const TextRange option = child.Attribute("Option");
      if (option == LiteralRange("CustomRelevance")) {
        criteria.option = SuccessCriteria::CustomRelevance;
      } else if (option == LiteralRange("RunToCompletion")) {
        criteria.option = SuccessCriteria::RunToCompletion;
      } else {
        criteria.option = SuccessCriteria::OriginalRelevance;
      }
    }
    if (criteria.option == SuccessCriteria::CustomRelevance) child.TextCopy(criteria.customRelevance);
  }
  // A second pass over the same children reads the lock. It looks for SuccessCriteriaLocked
  // whatever name was given, and the last such element wins.
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() == LiteralRange("SuccessCriteriaLocked")) criteria.locked = child.TextAsBool();
  }
}

SuccessCriteria ParseSuccessCriteriaWithContentID(TextRange xml, AutoUString<UTF8>& contentID) {
  const std::unique_ptr<XMLElement> root = ParseXMLFromReader(xml);
  // Any other root element is an error, raised before anything is read.
  if (root->NameRange() != LiteralRange("ActionSuccessCriteria")) {
    throw ExceptionPL(LiteralRange("Error parsing action success criteria."));
  }
  SuccessCriteria criteria;
  ReadSuccessCriteria(*root, LiteralRange("SuccessCriteria"), criteria);
  // A missing attribute leaves contentID empty rather than unchanged.
  contentID.Assign(root->HasAttribute("ContentID") ? root->Attribute("ContentID") : TextRange());
  return criteria;
}

SuccessCriteria ParseSuccessCriteria(TextRange xml) {
  AutoUString<UTF8> contentID;
  return ParseSuccessCriteriaWithContentID(xml, contentID);
}

// Writes the form ParseSuccessCriteria reads back, without a ContentID. The lock element appears
// only when locked is true, so reading back an unlocked result leaves locked at its default.
AutoUString<UTF8> WriteSuccessCriteria(const SuccessCriteria& criteria) {
  AutoUString<UTF8> out;
  UStringReceiver<AutoUString<UTF8>> receiver(out, 256);
  XMLWriter writer(receiver, XMLWriter::Indented);
  writer.Declaration();
  writer.StartElement("ActionSuccessCriteria");
  writer.StartElement("SuccessCriteria");
  const auto option = static_cast<std::size_t>(criteria.option);
  // An option outside the table writes an empty Option, which ReadSuccessCriteria reads back as
  // OriginalRelevance.
  writer.EscapedAttribute("Option", option < std::size(kSuccessCriteriaOptionNames) ? kSuccessCriteriaOptionNames[option]
                                                                                   : TextRange());
  if (criteria.option == SuccessCriteria::CustomRelevance) writer.Content(criteria.customRelevance);
  writer.EndElement();
  if (criteria.locked) {
    writer.StartElement("SuccessCriteriaLocked");
    writer.Text(LiteralRange("1"));
    writer.EndElement();
  }
  writer.Finish(true);
  return out;
}

DeployLinkText MakeDeployLinkText() {
  const AutoUString<UTF8> text =
      Format0(ResolveFormatOverride(LiteralRange("Click <link>here</link> to deploy this action.")));
  // The formatted text is split into the parts before, inside and after the link. If it cannot be
  // parsed, the English parts below are used instead.
  if (std::unique_ptr<DeployLinkText> parsed = ParseDeployLinkText(text)) return std::move(*parsed);
  DeployLinkText fallback;
  fallback.prelink.Assign(LiteralRange("Click "));
  fallback.link.Assign(LiteralRange("here"));
  fallback.postlink.Assign(LiteralRange(" to deploy this action."));
  return fallback;
}
