/*
 * Reads and writes the targeting of a stored object through ActionTargeting, which holds one
 * shared targeting-data object together with a kind. Each data class writes its own fields back
 * into a DatabaseObject, builds its relevance where it has one and reports an estimated size in
 * bytes. ReadTargetingData first scans the typed fields for explicit targeting: automatic group,
 * ID list, property paths or name list, with each such field replacing the one before. Only when
 * none was found does it gather relevance fields, then fall back to an all-computers default for
 * action-like objects, and otherwise it throws.
 */
#include "Shared/Store/TargetingData.h"

#include <map>
#include <string>

#include "Shared/Store/DatabaseObject.h"
#include "platform/RequirementFailure.h"
#include "text/RelevanceText.h"

namespace {

constexpr char kTargetingFieldsSource[] = "QXL\\Shared\\Database\\Interface\\TargetingFields";

// Field type numbers compared with DatabaseObjectField::type in ReadTargetingData.
constexpr std::int32_t kAutoGroupDefinitionField = 37;
constexpr std::int32_t kSelectedComputerListField = 38;
constexpr std::int32_t kSelectedGroupsField = 39;
constexpr std::int32_t kTargetByListTextField = 40;
constexpr std::int32_t kTargetRelevanceField = 41;
constexpr std::int32_t kCustomRelevanceField = 42;
constexpr std::int32_t kParentRelevanceField = 43;
constexpr std::int32_t kRelevanceField = 44;
constexpr std::int32_t kOriginalSelectedComputerListField = 84;

// A paths value that turns property targeting into plain custom relevance. It is compared exactly,
// trailing blank line included.
constexpr TextRange kCustomApiPaths = LiteralRange("Custom QXLAPI relevance\n\n");

// Counts reserved capacity, not size, at 4 bytes per element, so the estimate follows the memory
// the vector holds.
std::int32_t VectorBytes(const std::vector<std::uint32_t>& v) { return static_cast<std::int32_t>(v.capacity() * 4); }

// Action-like objects treat a plain "Relevance" field as the action's own relevance, not as
// targeting.
bool IsActionLike(const DatabaseObject& object) {
  return (object.id != 0 || object.isTovrel != 0) && (object.contentType == 7 || object.contentType == 8);
}

// Parse errors in the XML propagate. An empty component list leaves the targeting untouched, so a
// later field or the fallback decides. Otherwise "GroupJoinByIntersection" overrides the XML's
// join flag, and only "True" gives 1. A non-empty "GroupRelevance" wins over "Relevance" wherever
// it appears, and among "Relevance" fields the first non-empty one stands.
void ReadAutoGroup(const DatabaseObject& object, TextRange definitionXml, ActionTargeting& targeting) {
  SearchDefinition definition = ReadSearchDefinition(definitionXml);
  if (definition.components.empty()) return;
  AutoUString<UTF8> relevance;
  for (const DatabaseObjectField& field : object.fields) {
    const TextRange name = field.name;
    if (name == LiteralRange("GroupJoinByIntersection")) {
      definition.joinByIntersection = field.contents.Range_() == LiteralRange("True") ? 1 : 0;
    } else if (name == LiteralRange("GroupRelevance")) {
      relevance = field.contents;
    } else if (name == LiteralRange("Relevance")) {
      if (relevance.IsEmpty()) relevance = field.contents;
    }
  }
  targeting.SetAutoGroupTargeting(relevance, definition);
}

// Returns the contents of the last field with that name, or an empty range when there is none.
TextRange LastFieldNamed(const DatabaseObject& object, TextRange name) {
  TextRange found;
  for (const DatabaseObjectField& field : object.fields) {
    if (field.name.Range_() == name) found = field.contents;
  }
  return found;
}

}  // namespace

void AutoGroupTargetingData::WriteFields(DatabaseObject& object) const {
  object.SetField(LiteralRange("GroupRelevance"), relevance_.Text());
  object.SetField(LiteralRange("GroupSpecificationXML"), WriteSearchDefinition(definition_));
}

// The estimate is 24 bytes, plus 364 per component, plus their text bytes, less 4 without a
// domain. Two components with 10 text bytes each and no domain give 24 + 728 + 20 - 4 = 768.
std::int32_t AutoGroupTargetingData::SizeInBytes() const {
  std::size_t size = 24 + 364 * definition_.components.size();
  for (const SearchComponent& c : definition_.components) {
    size += GroupEntryTextBytes(c);
  }
  if (!definition_.domainID) size -= 4;
  return static_cast<std::int32_t>(size);
}

void IDSetTargetingData::WriteFields(DatabaseObject& object) const {
  object.SetField(LiteralRange("SelectedComputerList"), ComputerIDListText(selectedIDs));
  object.SetField(LiteralRange("OriginalSelectedComputerList"), ComputerIDListText(originalIDs));
}

AutoUString<UTF8> IDSetTargetingData::Relevance() const {
  return BuildSetMembershipRelevance(ComputerIDListText(selectedIDs), LiteralRange("computer id as string"));
}

// Three selected IDs at capacity 3 and an empty original list give 12 + 0 + 24 = 36.
std::int32_t IDSetTargetingData::SizeInBytes() const { return VectorBytes(selectedIDs) + VectorBytes(originalIDs) + 24; }

void NameSetTargetingData::WriteFields(DatabaseObject& object) const {
  object.SetField(LiteralRange("TargetByListText"), ComputerNameListText(names_));
}

AutoUString<UTF8> NameSetTargetingData::Relevance() const {
  return BuildSetMembershipRelevance(ComputerNameMembershipList(names_), LiteralRange("computer name as lowercase"));
}

std::int32_t NameSetTargetingData::SizeInBytes() const {
  // 80 bytes per name plus the names' lengths plus 8: the names "a1" and "b22" give 160 + 5 + 8 =
  // 173.
  std::size_t size = names_.size() * 80 + 8;
  for (const AutoUString<UTF8>& name : names_) size += name.Length();
  return static_cast<std::int32_t>(size);
}

void PropertyTargetingData::WriteFields(DatabaseObject& object) const {
  // Both texts must be non-empty. An empty one raises a requirement failure before any field is
  // written, so the object is left unchanged.
  if (m_relevance.IsEmpty()) RaiseRequirementFailure(kTargetingFieldsSource, 229, "!m_relevance.IsEmpty()");
  if (m_paths.IsEmpty()) RaiseRequirementFailure(kTargetingFieldsSource, 230, "!m_paths.IsEmpty()");
  object.SetField(LiteralRange("TargetRelevance"), m_relevance.Text());
  object.SetField(LiteralRange("SelectedGroups"), m_paths.Text());
}

std::int32_t PropertyTargetingData::SizeInBytes() const {
  return static_cast<std::int32_t>(m_relevance.StoredSize() + m_paths.StoredSize() + 8);
}

void RelevanceTargetingData::WriteFields(DatabaseObject& object) const {
  // Fields are added rather than set, so each relevance becomes its own field, parents first.
  for (const CompressedUTF8String& r : parentRelevances) object.AddField(LiteralRange("Parent Relevance"), r.Text());
  for (const CompressedUTF8String& r : customRelevances) object.AddField(LiteralRange("CustomRelevance"), r.Text());
}

AutoUString<UTF8> RelevanceTargetingData::Relevance() const {
  AutoUString<UTF8> running;
  // ANDs every parent relevance, then every custom one, into one expression, starting from an
  // empty text.
  for (const CompressedUTF8String& r : parentRelevances) running = RelevanceAnd(running, r.Text());
  for (const CompressedUTF8String& r : customRelevances) running = RelevanceAnd(running, r.Text());
  return running;
}

std::int32_t RelevanceTargetingData::SizeInBytes() const {
  // 4 bytes per reserved slot in both vectors, plus each entry's stored size.
  std::size_t size = 4 * (parentRelevances.capacity() + customRelevances.capacity());
  for (const CompressedUTF8String& r : parentRelevances) size += r.StoredSize();
  for (const CompressedUTF8String& r : customRelevances) size += r.StoredSize();
  return static_cast<std::int32_t>(size);
}

void ActionTargeting::SetAutoGroupTargeting(TextRange relevance, const SearchDefinition& definition) {
  // Each setter replaces both the data and the kind, so only the latest targeting is kept.
  data = std::make_shared<AutoGroupTargetingData>(relevance, definition);
  kind = kAutoGroup;
}

void ActionTargeting::SetComputerIDs(const std::set<std::uint32_t>& ids) {
  auto idSet = std::make_shared<IDSetTargetingData>();
  // The set supplies sorted IDs without duplicates; originalIDs stays empty.
  idSet->selectedIDs.assign(ids.begin(), ids.end());
  data = std::move(idSet);
  kind = kIDSet;
}

void ActionTargeting::SetComputerNames(const ComputerNameSet& names) {
  data = std::make_shared<NameSetTargetingData>(names);
  kind = kNameSet;
}

void ActionTargeting::SetPropertyTargeting(TextRange relevance, TextRange paths) {
  // When the paths match kCustomApiPaths exactly, the relevance becomes the single custom entry of
  // relevance targeting, and the paths are not kept.
  if (paths == kCustomApiPaths) {
    auto custom = std::make_shared<RelevanceTargetingData>();
    custom->customRelevances.emplace_back(relevance);
    data = std::move(custom);
    kind = kRelevance;
    return;
  }
  data = std::make_shared<PropertyTargetingData>(relevance, paths);
  kind = kProperty;
}

void ActionTargeting::SetCustomRelevance(const std::vector<AutoUString<UTF8>>& relevances) {
  auto custom = std::make_shared<RelevanceTargetingData>();
  custom->customRelevances.reserve(relevances.size());
  for (const AutoUString<UTF8>& r : relevances) custom->customRelevances.emplace_back(r.Range_());
  data = std::move(custom);
  kind = kRelevance;
}

ActionTargeting ReadTargetingData(const DatabaseObject& object) {
  ActionTargeting targeting;
  // Built here before it is shared, so a later "OriginalSelectedComputerList" can still add to it.
  std::shared_ptr<IDSetTargetingData> idSet;
  // Fields are handled in order, and each recognised one replaces the targeting so far, so the
  // last explicit targeting field wins.
  for (const DatabaseObjectField& field : object.fields) {
    switch (field.type) {
      case kAutoGroupDefinitionField:
        ReadAutoGroup(object, field.contents, targeting);
        break;
      case kSelectedComputerListField: {
        std::set<std::uint32_t> ids;
        ParseComputerIDList(field.contents, ids);
        // idSet keeps the new ID set alongside targeting, so a following original-list field can
        // extend it.
        idSet = std::make_shared<IDSetTargetingData>();
        idSet->selectedIDs.assign(ids.begin(), ids.end());
        targeting.data = idSet;
        targeting.kind = ActionTargeting::kIDSet;
        break;
      }
      case kSelectedGroupsField:
        // The paths are paired with the last "TargetRelevance" field anywhere in the object,
        // whether it comes before or after this one.
        targeting.SetPropertyTargeting(LastFieldNamed(object, LiteralRange("TargetRelevance")), field.contents);
        break;
      case kTargetByListTextField: {
        ComputerNameSet names;
        ParseComputerNameList(field.contents, names);
        targeting.SetComputerNames(names);
        break;
      }
      case kOriginalSelectedComputerListField:
        // Only meaningful right after the selected list it belongs to.
        if (idSet && targeting.data == idSet) {
          std::set<std::uint32_t> ids;
          ParseComputerIDList(field.contents, ids);
          // Appended, so several original lists accumulate, and duplicates across them are kept.
          idSet->originalIDs.insert(idSet->originalIDs.end(), ids.begin(), ids.end());
        }
        break;
      default:
        break;
    }
  }
  // Kind 0 means no explicit field took effect, including an automatic group whose XML had no
  // components.
  if (targeting.kind != 0) return targeting;

  const bool actionLike = IsActionLike(object);
  std::map<std::uint32_t, TextRange> custom;
  std::map<std::uint32_t, TextRange> parent;
  bool hasRelevanceField = false;
  // Relevance texts are keyed by field number, so a repeated number keeps the last contents, and
  // the texts come out ordered by number rather than by position.
  for (const DatabaseObjectField& field : object.fields) {
    switch (field.type) {
      // A plain relevance field counts as custom relevance, except on action-like objects, where
      // it is only noted as present.
      case kRelevanceField:
        hasRelevanceField = true;
        if (actionLike) break;
        [[fallthrough]];
      case kTargetRelevanceField:
      case kCustomRelevanceField:
        custom[field.number] = field.contents;
        break;
      case kParentRelevanceField:
        parent[field.number] = field.contents;
        break;
      default:
        break;
    }
  }
  if (!custom.empty() || !parent.empty()) {
    auto relevance = std::make_shared<RelevanceTargetingData>();
    relevance->customRelevances.reserve(custom.size());
    relevance->parentRelevances.reserve(parent.size());
    for (const auto& [number, text] : custom) relevance->customRelevances.emplace_back(text);
    for (const auto& [number, text] : parent) relevance->parentRelevances.emplace_back(text);
    targeting.data = std::move(relevance);
    targeting.kind = ActionTargeting::kRelevance;
    return targeting;
  }
  // An action-like object with only its own relevance targets all computers through property
  // targeting with the relevance "true".
  if (actionLike && hasRelevanceField) {
    targeting.SetPropertyTargeting(LiteralRange("true"), LiteralRange("All Computers\n\n"));
    return targeting;
  }
  // No targeting field, no relevance field and not an action with its own relevance.
  throw ExceptionPL("Missing targeting information");
}
