/*
 * Keeps a stored object's ordered list of named, numbered fields and converts such lists to and
 * from XML. Each field's type number comes from a fixed name table when the field is built.
 * AddField and SetField use a by-name look-up that Index builds only once there are at least 64
 * fields, and that Cover then extends with just the fields appended since its last call. Reading
 * calls always scan. ReadXML bounds the element nesting with its own scan before parsing a
 * null-terminated copy with rapidxml, and checks every field before it appends any.
 */
#include "Shared/Store/DatabaseObject.h"

#include <rapidxml/rapidxml.hpp>

#include <boost/unordered/unordered_flat_map.hpp>

#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "foundation/Numerals.h"
#include "text/Transcoders.h"
#include "text/XMLWriter.h"

namespace {

// One table row; FieldTypeFromName compares a row's name size before its bytes, so most rows are
// passed over without touching the text.
struct FieldTypeRow {
  TextRange name;
  std::int32_t type;
};

// The stored model's type numbers: readers of stored objects branch on them. 11, 12 and 66 have no
// name; "ActionSettings" and "Settings" share 30.
constexpr FieldTypeRow kFieldTypes[] = {
    {LiteralRange("Body"), 1},
    {LiteralRange("content-id"), 2},
    {LiteralRange("Download Size"), 3},
    {LiteralRange("Category"), 4},
    {LiteralRange("Source"), 5},
    {LiteralRange("Source ID"), 6},
    {LiteralRange("Source Release Date"), 7},
    {LiteralRange("Source Severity"), 8},
    {LiteralRange("Default Action"), 9},
    {LiteralRange("Tovrel Type"), 10},
    {LiteralRange("WizardDataStore"), 13},
    {LiteralRange("WizardName"), 14},
    {LiteralRange("WizardStartURL"), 15},
    {LiteralRange("PropertyIDSet"), 16},
    {LiteralRange("Message"), 17},
    {LiteralRange("Digest File Name"), 18},
    {LiteralRange("EvaluateMembershipOnClient"), 19},
    {LiteralRange("BaselineSettings"), 20},
    {LiteralRange("ComponentsXML"), 21},
    {LiteralRange("FooterHTML"), 22},
    {LiteralRange("ActionDescription"), 23},
    {LiteralRange("ActionDescriptionPrelink"), 24},
    {LiteralRange("ActionDescriptionLink"), 25},
    {LiteralRange("ActionDescriptionPostlink"), 26},
    {LiteralRange("ActionScript"), 27},
    {LiteralRange("ActionType"), 28},
    {LiteralRange("ActionDescriptionContentID"), 29},
    {LiteralRange("ActionSettings"), 30},
    {LiteralRange("Settings"), 30},
    {LiteralRange("SuccessCriteria"), 31},
    {LiteralRange("TovrelField"), 32},
    {LiteralRange("MIME_x-tovrel-cve"), 33},
    {LiteralRange("MIME_x-tovrel-sans"), 34},
    {LiteralRange("DomainID"), 35},
    {LiteralRange("MIME_x-tovrel-modification-time"), 36},
    {LiteralRange("GroupSpecificationXML"), 37},
    {LiteralRange("SelectedComputerList"), 38},
    {LiteralRange("SelectedGroups"), 39},
    {LiteralRange("TargetByListText"), 40},
    {LiteralRange("TargetRelevance"), 41},
    {LiteralRange("CustomRelevance"), 42},
    {LiteralRange("Parent Relevance"), 43},
    {LiteralRange("Relevance"), 44},
    {LiteralRange("CustomSiteName"), 45},
    {LiteralRange("IsOperatorSite"), 46},
    {LiteralRange("Issuer"), 47},
    {LiteralRange("TimeIssued"), 48},
    {LiteralRange("IncludeInRelevance"), 49},
    {LiteralRange("IsComputerGroupAction"), 50},
    {LiteralRange("IsLockAction"), 51},
    {LiteralRange("IsManagementRightsAction"), 52},
    {LiteralRange("IsMultipleActionGroupMember"), 53},
    {LiteralRange("IsPostGroupAction"), 54},
    {LiteralRange("IsPreGroupAction"), 55},
    {LiteralRange("IsStartEndAction"), 56},
    {LiteralRange("IsSubscriptionAction"), 57},
    {LiteralRange("IsUrgent"), 58},
    {LiteralRange("ActionDependency"), 59},
    {LiteralRange("ActionParameter"), 60},
    {LiteralRange("HasSecureParameters"), 61},
    {LiteralRange("StartEndMiddleActions"), 62},
    {LiteralRange("____EmbeddedActionType"), 63},
    {LiteralRange("DefaultCustomRelevance"), 64},
    {LiteralRange("EmbeddedAction"), 65},
    {LiteralRange("SourceTovrelId"), 67},
    {LiteralRange("SourceTovrelName"), 68},
    {LiteralRange("SourceSiteName"), 69},
    {LiteralRange("SourceSiteURL"), 70},
    {LiteralRange("WhoseRelevance"), 71},
    {LiteralRange("LockingExempt"), 72},
    {LiteralRange("ManagementRightsPaths"), 73},
    {LiteralRange("ManagementRightsRelevance"), 74},
    {LiteralRange("ManagementRightsUser"), 75},
    {LiteralRange("DateRange"), 76},
    {LiteralRange("ExpirationTime"), 77},
    {LiteralRange("CustomActionScript"), 78},
    {LiteralRange("Delay"), 79},
    {LiteralRange("IsMailboxAction"), 80},
    {LiteralRange("Tag"), 81},
    {LiteralRange("SMIME"), 82},
    {LiteralRange("AnalysisMaxPropertyID"), 83},
    {LiteralRange("OriginalSelectedComputerList"), 84},
    {LiteralRange("CorrelatedGroupMembershipDefinition"), 85},
    {LiteralRange("TovrelStreamProperties"), 86},
};
// Types 1 to 86 without 11, 12 and 66 give 83 numbers, and the second 30 makes 84 rows, so adding
// or dropping a row means changing this count too.
static_assert(std::size(kFieldTypes) == 84);

// Only the three rows typed 33, 34 and 36 start with "MIME_", and only they match in any letter
// case.
bool IsMimeTypeRow(const FieldTypeRow& row) { return StartsWith(row.name, LiteralRange("MIME_")); }

// Below this many fields a scan is as quick as a look-up and needs no memory of its own.
constexpr std::size_t kFieldIndexThreshold = 64;

// Shared by ReadXML for a text with no root element and for a field element with fewer than three
// child elements.
constexpr char kInvalidXMLField[] = "DatabaseObject Error: Invalid XML field";

// Field lists are three levels deep; the XML reader recurses once per level, so a deeper document is
// refused before it is parsed rather than risking the stack.
constexpr std::size_t kMaxFieldListDepth = 256;

// Returns the position just after the first terminator found at or after p, or end when there is
// none, so an unclosed comment or tag takes in the rest of the text; for example, "a-->b" with
// "-->" stops at "b".
const char* SkipPast(const char* p, const char* end, TextRange terminator) {
  for (; p + terminator.size() <= end; ++p) {
    if (TextRange(p, p + terminator.size()) == terminator) return p + terminator.size();
  }
  return end;
}

// A cautious upper bound of the element nesting of a document: comments, CDATA sections,
// declarations and processing instructions are passed over, quoted attribute values too.
std::size_t ElementNestingBound(TextRange text) {
  // depth counts currently open start tags, and deepest is the most seen at once; for
  // "<a><b/></a>" the result is 1.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  const char* p = text.begin();
  const char* const end = text.end();
  while (p < end) {
    if (*p != '<') {
      ++p;
      continue;
    }
    const TextRange rest(p, end);
    if (StartsWith(rest, LiteralRange("<!--"))) {
      p = SkipPast(p + 4, end, LiteralRange("-->"));
    } else if (StartsWith(rest, LiteralRange("<![CDATA["))) {
      p = SkipPast(p + 9, end, LiteralRange("]]>"));
    } else if (StartsWith(rest, LiteralRange("<?"))) {
      p = SkipPast(p + 2, end, LiteralRange("?>"));
    } else if (StartsWith(rest, LiteralRange("<!"))) {
      p = SkipPast(p + 2, end, LiteralRange(">"));
    } else if (StartsWith(rest, LiteralRange("</"))) {
      // A closing tag at depth 0 leaves the count at 0 rather than wrapping the unsigned value.
      if (depth > 0) --depth;
      p = SkipPast(p + 2, end, LiteralRange(">"));
    } else {
      // A start tag runs to the first '>' outside quotes, so a '>' inside an attribute value does
      // not end it.
      char quote = 0;
      char previous = 0;
      ++p;
      while (p < end && (quote || *p != '>')) {
        if (quote) {
          if (*p == quote) quote = 0;
        } else if (*p == '"' || *p == '\'') {
          quote = *p;
        }
        previous = *p++;
      }
      if (p < end) ++p;
      // Only a '/' right before the '>' makes a tag self-closing here; "<b/ >" still counts as a
      // level, which keeps the result an upper bound.
      if (previous != '/' && ++depth > deepest) deepest = depth;
    }
  }
  return deepest;
}

// The XML writer references the bytes XML cannot carry (controls other than tab, CR and LF, and
// DEL) as the private-use characters U+E0HH; the reader decodes those back into the bytes.
AutoUString<UTF8> DecodedFieldText(const char* text, std::size_t size) {
  // The output starts as a same-size copy, and decoding only shrinks the text, so write never
  // overtakes read and the bytes can be rewritten in place.
  AutoUString<UTF8> out(TextRange(text, size));
  std::size_t write = 0;
  for (std::size_t read = 0; read < size;) {
    const auto b0 = static_cast<unsigned char>(text[read]);
    // 0xEE 0x80 0x80..0x9F is the UTF-8 form of U+E000..U+E01F, and 0xEE 0x81 0xBF is U+E07F; read
    // + 2 < size makes sure all three bytes are present.
    if (b0 == 0xEE && read + 2 < size) {
      const auto b1 = static_cast<unsigned char>(text[read + 1]);
      const auto b2 = static_cast<unsigned char>(text[read + 2]);
      int byte = -1;
      if (b1 == 0x80 && b2 >= 0x80 && b2 <= 0x9F) byte = b2 - 0x80;
      if (b1 == 0x81 && b2 == 0xBF) byte = 0x7F;
      // U+E009, U+E00A and U+E00D stay as they are, since tab, LF and CR are never escaped; for
      // example, EE 80 81 becomes byte 0x01.
      if (byte >= 0 && byte != '\t' && byte != '\n' && byte != '\r') {
        out[write++] = static_cast<char>(byte);
        read += 3;
        continue;
      }
    }
    out[write++] = text[read++];
  }
  // Cuts off the tail left over from the shortened decoding.
  out.SetEnd(out.Start() + write);
  return out;
}

// Digits are not checked: each byte adds its distance from "0", modulo 256, to ten times the
// number so far, so "007" is 7 and an empty text is 0.
std::uint32_t FieldNumberFromText(const char* text, std::size_t size) {
  // Unsigned arithmetic wraps modulo 2^32, so an overlong text gives a wrapped number rather than
  // an error.
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto digit = static_cast<std::uint8_t>(static_cast<unsigned char>(text[i]) - static_cast<unsigned char>('0'));
    number = number * 10u + digit;
  }
  return number;
}

using XmlNode = rapidxml::xml_node<char>;

// Character data and CDATA sections between elements are not fields.
const XmlNode* FirstChildElement(const XmlNode* node) {
  const XmlNode* child = node->first_node();
  while (child && child->type() != rapidxml::node_element) child = child->next_sibling();
  return child;
}

const XmlNode* NextSiblingElement(const XmlNode* node) {
  const XmlNode* sibling = node->next_sibling();
  while (sibling && sibling->type() != rapidxml::node_element) sibling = sibling->next_sibling();
  return sibling;
}

}  // namespace

// A linear scan of the 84 rows; the two rows named for type 30 give the same number, so which one
// matches first makes no difference.
std::int32_t FieldTypeFromName(TextRange name) {
  for (const FieldTypeRow& row : kFieldTypes) {
    if (row.name.size() != name.size()) continue;
    if (IsMimeTypeRow(row) ? EqualsIgnoreCaseAscii(row.name, name) : row.name == name) return row.type;
  }
  return 0;
}

// The type is worked out once, here; later changes to name do not change it.
DatabaseObjectField::DatabaseObjectField(TextRange fieldName, std::uint32_t fieldNumber, TextRange fieldContents)
    : type(FieldTypeFromName(fieldName)), number(fieldNumber), name(fieldName), contents(fieldContents) {}

// For each name, holds what AddField and SetField would otherwise find by scanning every field.
struct DatabaseObject::FieldIndex {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Entry {
    std::uint32_t next = 1;       // what AddField numbers the name's next field
    std::size_t firstZero = kNone;  // the position of the name's first field number 0
  };
  // Together with std::equal_to<>, this lets Find look up a string_view key without building a
  // std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };

  // Takes in fields[covered..] in order, as a scan would meet them.
  void Cover(const std::vector<DatabaseObjectField>& fields) {
    for (; covered < fields.size(); ++covered) {
      const DatabaseObjectField& field = fields[covered];
      const std::string_view name = field.name.Range_().View();
      auto it = byName.find(name);
      // The key owns its own copy of the name, apart from the field's storage.
      if (it == byName.end()) it = byName.emplace(std::string(name), Entry()).first;
      // Keeps the highest number plus one, as AddField's scan does; fields numbered 1 and 3 give
      // 4.
      if (field.number >= it->second.next) it->second.next = field.number + 1;
      // Only the first number-0 field is kept, matching the SetField scan, which stops at the
      // first one.
      if (field.number == 0 && it->second.firstZero == kNone) it->second.firstZero = covered;
    }
  }
  const Entry* Find(TextRange name) const {
    const auto it = byName.find(name.View());
    return it == byName.end() ? nullptr : &it->second;
  }

  boost::unordered_flat_map<std::string, Entry, Hash, std::equal_to<>> byName;
  // How many leading entries of fields have been taken in; Index compares it with the field count.
  std::size_t covered = 0;
};

DatabaseObject::FieldIndexHolder::FieldIndexHolder() = default;
DatabaseObject::FieldIndexHolder::FieldIndexHolder(const FieldIndexHolder&) {}
DatabaseObject::FieldIndexHolder::FieldIndexHolder(FieldIndexHolder&&) noexcept = default;
// A copy-assigned object gets different fields, so its old look-up is dropped and the next Index
// call rebuilds it from the start.
DatabaseObject::FieldIndexHolder& DatabaseObject::FieldIndexHolder::operator=(const FieldIndexHolder&) {
  index.reset();
  return *this;
}
DatabaseObject::FieldIndexHolder& DatabaseObject::FieldIndexHolder::operator=(FieldIndexHolder&&) noexcept = default;
DatabaseObject::FieldIndexHolder::~FieldIndexHolder() = default;

DatabaseObject::FieldIndex* DatabaseObject::Index() {
  std::unique_ptr<FieldIndex>& index = index_.index;
  // More fields covered than there are now means fields was shrunk outside ClearFields, so the
  // stored positions could point past the end; the look-up is rebuilt.
  if (index && index->covered > fields.size()) index.reset();
  if (!index) {
    // Null tells AddField and SetField to scan instead. An existing look-up is kept even if later
    // fields drop below the threshold.
    if (fields.size() < kFieldIndexThreshold) return nullptr;
    index = std::make_unique<FieldIndex>();
  }
  // Only fields appended since the last call are taken in, which is why appending directly to
  // fields stays allowed.
  index->Cover(fields);
  return index.get();
}

void DatabaseObject::ClearFields() {
  fields.clear();
  // The next message is most likely a small one again, which needs no look-up.
  index_.index.reset();
}

TextRange DatabaseObject::GetField(TextRange fieldName, std::uint32_t fieldNumber) const {
  // A reading call builds no look-up, so a shared object may be read from several threads.
  for (const DatabaseObjectField& field : fields) {
    // The number is compared before the name because it is the cheaper test.
    if (field.number == fieldNumber && field.name.Range_() == fieldName) return field.contents.Range_();
  }
  return TextRange();
}

void DatabaseObject::AddField(TextRange fieldName, TextRange fieldContents) {
  std::uint32_t next = 1;
  // Index is not const: it may build or extend the look-up here.
  if (const FieldIndex* index = Index()) {
    if (const FieldIndex::Entry* entry = index->Find(fieldName)) next = entry->next;
  } else {
    for (const DatabaseObjectField& field : fields) {
      if (field.number >= next && field.name.Range_() == fieldName) next = field.number + 1;
    }
  }
  fields.emplace_back(fieldName, next, fieldContents);
}

// The look-up is not touched; the next Index call covers this field and raises the name's next
// number if this one is higher.
void DatabaseObject::AddField(TextRange fieldName, TextRange fieldContents, std::uint32_t fieldNumber) {
  fields.emplace_back(fieldName, fieldNumber, fieldContents);
}

void DatabaseObject::SetField(TextRange fieldName, TextRange fieldContents) {
  // `name` is updated whichever path then stores the field.
  if (fieldName == LiteralRange("Name")) name.Assign(fieldContents);
  if (const FieldIndex* index = Index()) {
    const FieldIndex::Entry* entry = index->Find(fieldName);
    if (entry && entry->firstZero != FieldIndex::kNone) {
      // The stored position is still valid: Index has just checked that fields was not shrunk
      // since it was covered.
      fields[entry->firstZero].contents.Assign(fieldContents);
      return;
    }
  } else {
    for (DatabaseObjectField& field : fields) {
      if (field.number == 0 && field.name.Range_() == fieldName) {
        field.contents.Assign(fieldContents);
        return;
      }
    }
  }
  // The look-up picks up this number-0 field on the next Index call.
  fields.emplace_back(fieldName, 0, fieldContents);
}

// Any field with this name counts, whatever its number or contents.
bool DatabaseObject::IsPropertyOverride() const {
  for (const DatabaseObjectField& field : fields) {
    if (field.name.Range_() == LiteralRange("IsPropertyOverride")) return true;
  }
  return false;
}

bool DatabaseObject::IsProperty() const {
  // A property is content type 5 with a non-zero id or isTovrel, and no "IsPropertyOverride"
  // field.
  return contentType == kPropertyContentType && (id != 0 || isTovrel != 0) && !IsPropertyOverride();
}

// Each field becomes a "Fields" element with "Name", "Number" and "Contents" children in that
// order, the order ReadXML relies on.
AutoUString<UTF8> DatabaseObject::WriteXML(const std::vector<DatabaseObjectField>& fieldList) {
  AutoUString<UTF8> out;
  UStringReceiver<AutoUString<UTF8>> receiver(out, 256);
  XMLWriter writer(receiver, XMLWriter::Indented);
  writer.EscapeLineBreaks = true;
  writer.Declaration();
  writer.StartElement("Object");
  for (const DatabaseObjectField& field : fieldList) {
    writer.StartElement("Fields");
    writer.StartElement("Name");
    writer.Text(field.name);
    writer.EndElement();
    writer.StartElement("Number");
    writer.Text(FormatUnsigned32(field.number, 1).Range());
    writer.EndElement();
    writer.StartElement("Contents");
    writer.Text(field.contents);
    writer.EndElement();
    writer.EndElement();
  }
  writer.Finish(true);
  return out;
}

void DatabaseObject::ReadXML(std::vector<DatabaseObjectField>& fieldList, TextRange text) {
  // The nesting check runs on the raw text before any copy or parse, so a refused text costs only
  // one scan.
  if (ElementNestingBound(text) > kMaxFieldListDepth) {
    throw XMLFieldListParseError(LiteralRange("elements nested too deeply"));
  }
  // rapidxml parses in place and needs a writable, null-terminated buffer. Node values point into
  // this buffer, so they are copied out before it is freed.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  rapidxml::xml_document<char> document;
  try {
    document.parse<0>(buffer.data());
  } catch (const rapidxml::parse_error& e) {
    throw XMLFieldListParseError(CStringRange(e.what()));
  }
  // The root element's name is not checked; any first element serves.
  const XmlNode* root = FirstChildElement(&document);
  if (!root) throw ExceptionPL(LiteralRange(kInvalidXMLField));

  // Every field is checked before any is appended, so a refused text leaves the list as it was.
  std::vector<DatabaseObjectField> read;
  std::size_t childCount = 0;
  // Counting first lets read be sized with a single reservation.
  for (auto* child = FirstChildElement(root); child; child = NextSiblingElement(child)) ++childCount;
  read.reserve(childCount);
  for (auto* field = FirstChildElement(root); field; field = NextSiblingElement(field)) {
    // Children are taken by position, not by name, and any after the third are ignored.
    const XmlNode* nameNode = FirstChildElement(field);
    const XmlNode* numberNode = nameNode ? NextSiblingElement(nameNode) : nullptr;
    const XmlNode* contentsNode = numberNode ? NextSiblingElement(numberNode) : nullptr;
    // Throwing here drops everything in read, and fieldList stays unchanged.
    if (!contentsNode) throw ExceptionPL(LiteralRange(kInvalidXMLField));
    const AutoUString<UTF8> fieldName = DecodedFieldText(nameNode->value(), nameNode->value_size());
    const AutoUString<UTF8> fieldContents = DecodedFieldText(contentsNode->value(), contentsNode->value_size());
    read.emplace_back(fieldName.Range_(), FieldNumberFromText(numberNode->value(), numberNode->value_size()),
                      fieldContents.Range_());
  }
  // Fields are appended only after every one was read without error.
  fieldList.reserve(fieldList.size() + read.size());
  for (DatabaseObjectField& field : read) fieldList.push_back(std::move(field));
}
