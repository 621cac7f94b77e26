/*
 * Tests DatabaseObject's list of named, numbered fields: how a field's type follows from its name,
 * how AddField and SetField number fields, how GetField finds them, and how ReadXML and WriteXML
 * carry the list through XML text. AddField takes one more than the highest number that name
 * already uses. SetField keeps a single number-zero field per name and overwrites it in place. A
 * random test holds the object to ScannedFields, a scanning model of these rules, across thousands
 * of mixed operations, copies and clears. The XML tests pin the exact written form, lossless round
 * trips, the reader's leniency and its error messages.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Shared/Store/DatabaseObject.h"

namespace {

// Copies a range into a string so EXPECT_EQ can compare and print it.
std::string Str(TextRange r) { return r.Str(); }

// ReadXML appends to the vector it is given, so starting from an empty one returns just the parsed
// fields.
std::vector<DatabaseObjectField> ReadFields(const std::string& xml) {
  std::vector<DatabaseObjectField> fields;
  DatabaseObject::ReadXML(fields, StringRange(xml));
  return fields;
}

// Returns the exception text, or "no error" when reading succeeds, so a test can compare messages
// as strings. Only exceptions derived from std::exception are caught.
std::string ErrorText(const std::string& xml) {
  try {
    ReadFields(xml);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Each name is checked through FieldTypeFromName and through the field constructor, which must
// derive the same type. Names match exactly, so case differences, a trailing blank and the empty
// name give 0. Names beginning with "MIME_" match in any case, prefix included.
TEST(DatabaseObjectTest, FieldTypesFollowTheTableByteForByte) {
  const struct {
    const char* name;
    std::int32_t type;
  } kCases[] = {
      {"Body", 1},
      {"Settings", 30},
      {"ActionSettings", 30},  // two names share 30
      {"TovrelStreamProperties", 86},
      {"____EmbeddedActionType", 63},
      {"Relevance", 44},
      {"relevance", 0},  // case matters outside the "MIME_" names
      {"MIME_x-tovrel-cve", 33},
      {"MIME_X-TOVREL-CVE", 33},
      {"mime_x-Tovrel-Sans", 34},
      {"mime_x-tovrel-modification-time", 36},
      {"IsPropertyOverride", 0},
      {"", 0},
      {"Relevance ", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FieldTypeFromName(CStringRange(c.name)), c.type);
    EXPECT_EQ(DatabaseObjectField(CStringRange(c.name), 0, TextRange()).type, c.type);
  }
}

TEST(DatabaseObjectTest, AddFieldNumbersRepeatsAndSetFieldKeepsNumberZero) {
  DatabaseObject object;
  object.AddField(LiteralRange("Relevance"), LiteralRange("a"));
  object.AddField(LiteralRange("Relevance"), LiteralRange("b"));
  object.AddField(LiteralRange("Relevance"), LiteralRange("c"));
  // SetField adds one number-zero field at the end of the list. The second call overwrites that
  // field's contents at the same position rather than adding another.
  object.SetField(LiteralRange("Relevance"), LiteralRange("zero"));
  object.SetField(LiteralRange("Relevance"), LiteralRange("zero again"));
  // The number-zero field does not count toward numbering: the highest Relevance number is 3, so
  // this one gets 4.
  object.AddField(LiteralRange("Relevance"), LiteralRange("d"));
  object.AddField(LiteralRange("Message"), LiteralRange("m"), 7);
  object.AddField(LiteralRange("Message"), LiteralRange("after seven"));
  object.AddField(LiteralRange("Message"), LiteralRange("low"), 2);  // explicit numbers are taken as given
  // After 7, 8 and an explicit 2, this field gets 9, one more than the highest number, not one
  // more than the last.
  object.AddField(LiteralRange("Message"), LiteralRange("after eight"));

  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"Relevance", 1}, {"Relevance", 2}, {"Relevance", 3}, {"Relevance", 0}, {"Relevance", 4},
      {"Message", 7},   {"Message", 8},   {"Message", 2},   {"Message", 9}};
  ASSERT_EQ(object.fields.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(object.fields[i].name.Str(), expected[i].first);
    EXPECT_EQ(object.fields[i].number, expected[i].second);
  }
  // GetField looks a field up by name and number. Number 0 reaches the SetField value, and 8
  // reaches the field numbered after the explicit 7.
  EXPECT_EQ(Str(object.GetField(LiteralRange("Relevance"), 0)), "zero again");
  EXPECT_EQ(Str(object.GetField(LiteralRange("Relevance"), 2)), "b");
  EXPECT_EQ(Str(object.GetField(LiteralRange("Message"), 8)), "after seven");
  // The type, 44 for Relevance, is set from the name when the field is added.
  EXPECT_EQ(object.fields[0].type, 44);

  // Missing fields are an empty range with no data; names are case-sensitive.
  const TextRange missing = object.GetField(LiteralRange("relevance"), 1);
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(missing.data(), nullptr);
  // A number that no field carries is missing in the same way.
  EXPECT_EQ(object.GetField(LiteralRange("Relevance"), 5).data(), nullptr);

  // Clearing also resets numbering, so the next added field starts again at 1.
  object.ClearFields();
  EXPECT_TRUE(object.fields.empty());
  object.AddField(LiteralRange("Relevance"), LiteralRange("x"));
  EXPECT_EQ(object.fields[0].number, 1u);
}

// A field list kept by the rules themselves, by scanning: what the object must agree with however
// many fields it holds (past a few dozen it looks fields up by name).
struct ScannedFields {
  // One field as the model sees it, with plain strings so comparisons need no ranges.
  struct Field {
    std::string name;
    std::uint32_t number;
    std::string contents;
  };
  // Scans every field of the same name and takes one more than the largest number, starting from
  // 1. So a name with only a number-zero field gets 1.
  void Add(const std::string& name, const std::string& contents) {
    std::uint32_t next = 1;
    for (const Field& f : fields)
      if (f.name == name && f.number >= next) next = f.number + 1;
    fields.push_back({name, next, contents});
  }
  // Overwrites the first number-zero field of this name and appends one only when none exists.
  // Repeated sets therefore keep the field's position.
  void Set(const std::string& name, const std::string& contents) {
    for (Field& f : fields)
      if (f.name == name && f.number == 0) {
        f.contents = contents;
        return;
      }
    fields.push_back({name, 0, contents});
  }
  // Kept in insertion order, so it lines up with the object's fields vector position by position.
  std::vector<Field> fields;
};

// For each seed, runs 3000 random operations over 40 names, so every name repeats often. The test
// compares the size and the last field after every step, and every field at the end.
TEST(DatabaseObjectTest, ManyFieldsFollowTheSameNumberingAsFew) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    DatabaseObject object;
    ScannedFields expected;
    const auto name = [&] { return "n" + std::to_string(random() % 40); };
    for (int step = 0; step < 3000; ++step) {
      const std::string n = name();
      const std::string contents = std::to_string(step);
      switch (random() % 16) {
        case 0: {  // a field with a number of its own, appended directly as a list reader does
          // A third of these get number 0 and the rest 0 to 49. The object must therefore honour
          // fields it did not add itself, including duplicate number-zero fields, when it numbers
          // or sets later ones.
          const std::uint32_t number = random() % 3 == 0 ? 0 : random() % 50;
          object.fields.emplace_back(StringRange(n), number, StringRange(contents));
          expected.fields.push_back({n, number, contents});
          break;
        }
        case 1:
          // An explicit number is stored as given, even when it repeats or is lower than earlier
          // numbers.
          object.AddField(StringRange(n), StringRange(contents), 7);
          expected.fields.push_back({n, 7, contents});
          break;
        case 2:
          // One time in twenty the lists are cleared. Otherwise, one time in ten the object is
          // reassigned from a copy of itself.
          if (random() % 20 == 0) {
            object.ClearFields();
            expected.fields.clear();
          } else if (random() % 10 == 0) {
            object = DatabaseObject(object);  // a copy keeps the fields and finds them as well
          }
          break;
        default:
          // The remaining thirteen of sixteen choices set a field one time in three and add one
          // otherwise, making the same call on the model.
          if (random() % 3 == 0) {
            object.SetField(StringRange(n), StringRange(contents));
            expected.Set(n, contents);
          } else {
            object.AddField(StringRange(n), StringRange(contents));
            expected.Add(n, contents);
          }
          break;
      }
      // Each step appends at most one field or rewrites contents. Checking the size plus the last
      // name and number therefore catches a numbering mismatch at the step that causes it.
      ASSERT_EQ(object.fields.size(), expected.fields.size()) << "step " << step;
      if (!expected.fields.empty()) {
        ASSERT_EQ(object.fields.back().name.Str(), expected.fields.back().name) << "step " << step;
        ASSERT_EQ(object.fields.back().number, expected.fields.back().number) << "step " << step;
      }
    }
    for (std::size_t i = 0; i < expected.fields.size(); ++i) {
      EXPECT_EQ(object.fields[i].name.Str(), expected.fields[i].name) << i;
      EXPECT_EQ(object.fields[i].number, expected.fields[i].number) << i;
      EXPECT_EQ(object.fields[i].contents.Str(), expected.fields[i].contents) << i;
    }
  }
}

// Starts from a different name member to show that SetField replaces it.
TEST(DatabaseObjectTest, SetFieldOfNameAlsoSetsTheNameMember) {
  DatabaseObject object;
  object.name.Assign(LiteralRange("old"));
  object.SetField(LiteralRange("Name"), LiteralRange("Patch 1"));
  EXPECT_EQ(object.name.Str(), "Patch 1");
  EXPECT_EQ(Str(object.GetField(LiteralRange("Name"), 0)), "Patch 1");
  object.SetField(LiteralRange("name"), LiteralRange("other"));  // another field: the member stays
  EXPECT_EQ(object.name.Str(), "Patch 1");
  object.AddField(LiteralRange("Name"), LiteralRange("numbered"));  // only SetField touches the member
  EXPECT_EQ(object.name.Str(), "Patch 1");
}

// IsProperty holds for content type 5 with either a nonzero id or the isTovrel flag, and is false
// in both cases that carry an IsPropertyOverride field. The override counts whatever its value or
// number, even "No" at number 3.
TEST(DatabaseObjectTest, PropertyTestsLookAtTypeIdFlagAndOverride) {
  const struct {
    std::int32_t contentType;
    std::int32_t id;
    std::uint8_t isTovrel;
    bool overrideField;
    bool property;
  } kCases[] = {
      {5, 12, 0, false, true},  {5, 0, 1, false, true},  {5, 0, 0, false, false},
      {4, 12, 0, false, false}, {5, 12, 0, true, false}, {5, 12, 1, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.contentType << " " << c.id << " " << int(c.isTovrel) << " " << c.overrideField);
    DatabaseObject object;
    object.contentType = c.contentType;
    object.id = c.id;
    object.isTovrel = c.isTovrel;
    if (c.overrideField) object.AddField(LiteralRange("IsPropertyOverride"), LiteralRange("No"), 3);
    EXPECT_EQ(object.IsPropertyOverride(), c.overrideField);
    EXPECT_EQ(object.IsProperty(), c.property);
  }
}

// Each field gets its own Fields element with tab indentation, in list order. Contents escape &, <
// and >, and carriage return and line feed are written as character references so a reader keeps
// them. Tabs and double quotes stay literal.
TEST(DatabaseObjectTest, WritesTheIndentedFieldListForm) {
  DatabaseObject object;
  object.SetField(LiteralRange("Name"), LiteralRange("A & B <c>"));
  object.AddField(LiteralRange("Relevance"), LiteralRange("line1\r\nline2\t\"q\""));
  EXPECT_EQ(DatabaseObject::WriteXML(object.fields).Str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Object>\n"
            "\t<Fields>\n"
            "\t\t<Name>Name</Name>\n"
            "\t\t<Number>0</Number>\n"
            "\t\t<Contents>A &amp; B &lt;c&gt;</Contents>\n"
            "\t</Fields>\n"
            "\t<Fields>\n"
            "\t\t<Name>Relevance</Name>\n"
            "\t\t<Number>1</Number>\n"
            "\t\t<Contents>line1&#xd;&#xa;line2\t\"q\"</Contents>\n"
            "\t</Fields>\n"
            "</Object>");
  // An empty list writes an Object element with no children and no newline inside it.
  EXPECT_EQ(DatabaseObject::WriteXML({}).Str(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Object></Object>");
}

// Each named type gets three fields: number 0, number 1 and a number above four billion near the
// top of the 32-bit range. Every value carries markup, quotes, line breaks, a tab and multi-byte
// UTF-8.
TEST(DatabaseObjectTest, EveryFieldTypeSurvivesWriteAndRead) {
  DatabaseObject object;
  // One field of every named type, each with its own numbering and a value that needs escaping.
  const char* kNames[] = {"Body", "content-id", "Download Size", "Category", "Source", "Source ID",
                          "Source Release Date", "Source Severity", "Default Action", "Tovrel Type",
                          "WizardDataStore", "WizardName", "WizardStartURL", "PropertyIDSet", "Message",
                          "Digest File Name", "EvaluateMembershipOnClient", "BaselineSettings", "ComponentsXML",
                          "FooterHTML", "ActionDescription", "ActionDescriptionPrelink", "ActionDescriptionLink",
                          "ActionDescriptionPostlink", "ActionScript", "ActionType", "ActionDescriptionContentID",
                          "ActionSettings", "Settings", "SuccessCriteria", "TovrelField", "MIME_x-tovrel-cve",
                          "MIME_x-tovrel-sans", "DomainID", "MIME_x-tovrel-modification-time",
                          "GroupSpecificationXML", "SelectedComputerList", "SelectedGroups", "TargetByListText",
                          "TargetRelevance", "CustomRelevance", "Parent Relevance", "Relevance", "CustomSiteName",
                          "IsOperatorSite", "Issuer", "TimeIssued", "IncludeInRelevance", "IsComputerGroupAction",
                          "IsLockAction", "IsManagementRightsAction", "IsMultipleActionGroupMember",
                          "IsPostGroupAction", "IsPreGroupAction", "IsStartEndAction", "IsSubscriptionAction",
                          "IsUrgent", "ActionDependency", "ActionParameter", "HasSecureParameters",
                          "StartEndMiddleActions", "____EmbeddedActionType", "DefaultCustomRelevance",
                          "EmbeddedAction", "SourceTovrelId", "SourceTovrelName", "SourceSiteName", "SourceSiteURL",
                          "WhoseRelevance", "LockingExempt", "ManagementRightsPaths", "ManagementRightsRelevance",
                          "ManagementRightsUser", "DateRange", "ExpirationTime", "CustomActionScript", "Delay",
                          "IsMailboxAction", "Tag", "SMIME", "AnalysisMaxPropertyID", "OriginalSelectedComputerList",
                          "CorrelatedGroupMembershipDefinition", "TovrelStreamProperties", "Unknown name"};
  std::uint32_t i = 0;
  for (const char* name : kNames) {
    const std::string value = std::string("<v") + std::to_string(i) + "> & \r\n\"x\"\n'y'\ttab \xC3\xA9\xE2\x82\xAC";
    object.SetField(CStringRange(name), StringRange(value));
    object.AddField(CStringRange(name), StringRange(value + "#1"));
    object.AddField(CStringRange(name), StringRange(value + "#big"), 4000000000u + i);
    ++i;
  }
  // Bytes XML cannot carry, an empty value and a name made of markup characters.
  object.SetField(LiteralRange("Controls"), TextRange("a\x01\x1f\x7f" "b", 5));
  object.SetField(LiteralRange("Empty"), LiteralRange(""));
  object.SetField(LiteralRange("<&>"), LiteralRange("v"));

  const AutoUString<UTF8> xml = DatabaseObject::WriteXML(object.fields);
  std::vector<DatabaseObjectField> read;
  // The parsed fields are appended after this existing one, so they are compared from index 1.
  read.emplace_back(LiteralRange("Kept"), 9, LiteralRange("already there"));
  DatabaseObject::ReadXML(read, xml);
  ASSERT_EQ(read.size(), object.fields.size() + 1);
  EXPECT_EQ(read[0].name.Str(), "Kept");
  for (std::size_t f = 0; f < object.fields.size(); ++f) {
    SCOPED_TRACE(object.fields[f].name.Str());
    EXPECT_EQ(read[f + 1].name.Str(), object.fields[f].name.Str());
    EXPECT_EQ(read[f + 1].number, object.fields[f].number);
    EXPECT_EQ(read[f + 1].contents.Str(), object.fields[f].contents.Str());
    // The type is recomputed from the name on reading and must equal the one set when the field
    // was added.
    EXPECT_EQ(read[f + 1].type, object.fields[f].type);
  }
  // Reading it again and writing gives the same text.
  std::vector<DatabaseObjectField> again(read.begin() + 1, read.end());
  // Writing the read fields must reproduce the text byte for byte, so escaping stays stable over
  // repeated round trips.
  EXPECT_EQ(DatabaseObject::WriteXML(again).Str(), xml.Str());
}

// The reader skips a byte order mark, the declaration, DOCTYPE, comments and attributes. It takes
// each field's children by position, ignoring their element names and any child after the third.
TEST(DatabaseObjectTest, ReaderIgnoresElementNamesAndReadsNumbersLeniently) {
  const std::string xml =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE x><!-- c --><Root a=\"1\">\n"
      "  <F><N>Relevance</N><Num>007</Num><C>x &amp; &#x41;&lt;</C></F>\n"
      "  <F><N>Body</N><Num></Num><C></C><Extra>ignored</Extra></F>\n"
      "  <F><N>Weird</N><Num>1a</Num><C>v</C></F>\n"
      "  <F><N>Big</N><Num>4294967296</Num><C>wraps</C></F>\n"
      "  <F><N>Dup</N><Num>1</Num><C>first</C></F>\n"
      "  <F><N>Dup</N><Num>1</Num><C>second</C></F>\n"
      "</Root>";
  const std::vector<DatabaseObjectField> fields = ReadFields(xml);
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0].name.Str(), "Relevance");
  EXPECT_EQ(fields[0].number, 7u);
  // Contents are decoded: &amp;, the numeric reference and &lt; become "x & A<".
  EXPECT_EQ(fields[0].contents.Str(), "x & A<");
  EXPECT_EQ(fields[0].type, 44);
  EXPECT_EQ(fields[1].number, 0u);
  EXPECT_EQ(fields[1].contents.Str(), "");
  // Each byte is added as value times 10 plus byte minus '0', with no digit check. For example,
  // "1a" gives 1×10 + 49 = 59.
  EXPECT_EQ(fields[2].number, 10u + static_cast<std::uint8_t>('a' - '0'));  // no byte is refused
  EXPECT_EQ(fields[3].number, 0u);                                         // modulo 2^32
  EXPECT_EQ(fields[5].contents.Str(), "second");                          // duplicates are kept

  EXPECT_TRUE(ReadFields("<Object></Object>").empty());
  EXPECT_TRUE(ReadFields("<Object/>").empty());
}

// Every bad text must raise and leave the list holding only the field it had before, so nothing
// parsed ahead of the error is appended.
TEST(DatabaseObjectTest, MalformedTextsRaiseClearErrorsAndLeaveTheListAlone) {
  const std::string kInvalid = "DatabaseObject Error: Invalid XML field";
  // A Fields element must hold name, number and contents children with no text between them. Text
  // that is not markup, and text cut short, get the parser's own messages.
  const struct {
    std::string xml;
    std::string error;
  } kCases[] = {
      {"", kInvalid},
      {"<?xml version=\"1.0\"?><!-- nothing -->", kInvalid},
      {"<Object><Fields><Name>a</Name><Number>1</Number></Fields></Object>", kInvalid},
      {"<Object><Fields><Name>a</Name><Number>1</Number><Contents>x</Contents></Fields><Fields/></Object>",
       kInvalid},
      {"<Object><Fields>text<Name>a</Name>more<Number>1</Number></Fields></Object>", kInvalid},
      {"text", "expected <"},
      {"<Object><Fields>", "unexpected end of data"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.xml.substr(0, 80));
    std::vector<DatabaseObjectField> fields;
    fields.emplace_back(LiteralRange("Kept"), 1, LiteralRange("v"));
    // Both exception types are caught, so one table covers field-list errors and XML parser
    // errors.
    try {
      DatabaseObject::ReadXML(fields, StringRange(c.xml));
      ADD_FAILURE() << "no error";
    } catch (const XMLFieldListParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    } catch (const ExceptionPL& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    ASSERT_EQ(fields.size(), 1u);
  }
  // Deep nesting is refused before the reader recurses into it.
  std::string deep;
  // Three hundred open elements exceed the nesting limit. The error is read through ErrorText, so
  // it derives from std::exception.
  for (int i = 0; i < 300; ++i) deep += "<a>";
  EXPECT_EQ(ErrorText(deep), "elements nested too deeply");
}

}  // namespace
