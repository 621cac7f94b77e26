/*
 * Tests for reading action-site objects: each test seeds the versions and local_object_defs tables
 * through the server connection, reads them back through a DB2-kind connection, and checks what an
 * ObjectCollector receives. The collector records Begin, Receive and End as letters and keeps
 * copies of the objects. InsertObject writes two versions of one object, so every read must pick
 * only the current one. SetUp sets the last used sequence to 100, so the range 0..100 covers every
 * stored row. Other tests check the SQL as logged, name-filter batching, parameter length limits,
 * single-object lookups and the two in-memory filters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "QueryTestSupport.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Queries/ActionSiteObjects.h"
#include "Shared/Store/DatabaseObject.h"
#include "foundation/DateTime.h"
#include "foundation/Numerals.h"
#include "support/LogCapture.h"
#include "text/CharacterSets.h"
#include "text/XercesReader.h"

namespace {

// Collects what a query hands over, and the order of the calls.
class ObjectCollector : public RowReceiver<DatabaseObject> {
 public:
  void Begin() override { calls += "B"; }
  void Receive(const DatabaseObject& object) override {
    calls += "R";
    objects.push_back(object);
  }
  void End() override { calls += "E"; }

  // Linear search that returns the first object with the ID, or nullptr. The pointer points into
  // objects, so it is only valid until another object is pushed.
  const DatabaseObject* Find(std::int32_t id) const {
    for (const DatabaseObject& o : objects)
      if (o.id == id) return &o;
    return nullptr;
  }

  // One letter per call, in order: "BRRE" means one Begin, two objects, then one End.
  std::string calls;
  std::vector<DatabaseObject> objects;
};

// Serialises the pairs by adding each one to a scratch DatabaseObject and writing its fields with
// WriteXML, so the stored bytes use the same format the reader parses.
std::string FieldsXml(const std::vector<std::pair<std::string, std::string>>& fields) {
  DatabaseObject object;
  for (const auto& [name, contents] : fields)
    object.AddField(TextRange(name.data(), name.size()), TextRange(contents.data(), contents.size()), 0);
  return DatabaseObject::WriteXML(object.fields).Str();
}

// fieldsSql goes into the statement unquoted, so "NULL" stores no fields. The default sequence 2
// falls inside the 0..100 range most tests read.
struct StoredObject {
  std::int32_t id;
  int isTovrel;
  std::int32_t parentId;
  int contentType;
  std::string name;
  std::string fieldsSql;  // an SQL expression for the bytea column
  std::int64_t sequence = 2;
};

// The object's current version 2 (and an older version 1 of the same object, which must not be read).
std::string InsertObject(const StoredObject& o) {
  const std::string id = std::to_string(o.id);
  const std::string flag = std::to_string(o.isTovrel);
  // Builds one versions row and two object rows. The older row has sequence 1, the name with "
  // old" appended and NULL fields. The current row uses o.sequence, user 'operator' and the
  // creation time that ReadsEveryCurrentObjectAndSkipsBrokenRows expects.
  return "INSERT INTO versions VALUES ('ActionSite', " + id + ", " + flag + ", '\\x00000001', '\\x0000000100000002');"
         "INSERT INTO local_object_defs (id, istovrel, version, sequence, parentid, contenttype, creationtime, username,"
         " name, fields) VALUES (" + id + ", " + flag + ", '\\x00000001', 1, " + std::to_string(o.parentId) + ", " +
         std::to_string(o.contentType) + ", '2019-01-01 00:00:00', 'old', " + SqlQuoted(o.name + " old") + ", NULL), (" +
         id + ", " + flag + ", '\\x0000000100000002', " + std::to_string(o.sequence) + ", " + std::to_string(o.parentId) +
         ", " + std::to_string(o.contentType) + ", '2021-06-01 12:00:00', 'operator', " + SqlQuoted(o.name) + ", " +
         o.fieldsSql + ");";
}

// The IDs received, ascending: the server gives rows in no particular order.
std::string IdsOf(const ObjectCollector& collector) {
  std::vector<std::int32_t> ids;
  for (const DatabaseObject& o : collector.objects) ids.push_back(o.id);
  std::sort(ids.begin(), ids.end());
  // Each ID is followed by a space, so no objects give "" and IDs 21 and 20 give "20 21 ".
  std::string text;
  for (std::int32_t id : ids) text += std::to_string(id) + " ";
  return text;
}

// The bytea column receives the UTF-8 bytes of the quoted XML text.
std::string Utf8Bytes(const std::string& xml) { return "convert_to(" + SqlQuoted(xml) + ", 'UTF8')"; }

class ActionSiteObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Execute("UPDATE test_last_used_sequence SET sequence = 100");
    // A DB2-kind connection, so the statement has no loop-join hint; only
    // SqlServerGetsTheLoopJoinHint uses the server's own connection.
    connection_ = ConnectAsDb2();
  }

  void Store(const std::vector<StoredObject>& objects) {
    std::string sql;
    // All inserts are joined into one string and sent in a single Execute.
    for (const StoredObject& o : objects) sql += InsertObject(o);
    server_.Execute(sql);
  }

  ServerDatabase& server_ = ServerDatabase::Instance();
  // Held for the fixture's lifetime, so Xerces stays initialised while the read parses the fields
  // XML.
  XercesToken xerces_ = InitializeXerces();
  std::unique_ptr<DatabaseConnection> connection_;
};

TEST_F(ActionSiteObjectsTest, ReadsEveryCurrentObjectAndSkipsBrokenRows) {
  Store({
      {5, 1, 0, 0, "Patch policy", Utf8Bytes(FieldsXml({{"Relevance", "true"}, {"Tovrel Type", "Tovrel"}}))},
      {6, 0, 0, 0, "Tovrel zero", "NULL"},
      {7, 0, 0, 5, "Disk space", Utf8Bytes(FieldsXml({{"Question", "free space of drive"}}))},
      {8, 0, 1, 0, "Child of one", "NULL"},     // parent 1: left out unless a computer-group kind
      {9, 0, 1, 6, "Kind six", "NULL"},         // parent 1 with content type 6: read
      {10, 0, 0, 1, "Kind one", "NULL"},        // content type outside the query's list
      {11, 0, 0, 2, "Malformed", "convert_to('<Object><Fields>', 'UTF8')"},
      {12, 0, 0, 2, "Task", Utf8Bytes(FieldsXml({{"Tovrel Type", "Task"}}))},
  });
  ObjectCollector collector;
  ObjectQueryErrors errors;
  ReadActionSiteObjects(*connection_, 0, 100, collector, errors, {});

  // Five objects arrive between one Begin and one End. The malformed row 11 does not stop the
  // read; it only adds an entry to errors.
  EXPECT_EQ(collector.calls, "BRRRRRE");
  // ID 0 was never stored. Row 8 has parent 1 and content type 0, row 10 has content type 1, and
  // row 11's XML fails to parse.
  for (std::int32_t absent : {0, 8, 10, 11}) EXPECT_EQ(collector.Find(absent), nullptr) << absent;
  const struct {
    std::int32_t id;
    std::uint8_t isTovrel;
    std::size_t fields;
  } kCases[] = {{5, 1, 2}, {6, 1, 0}, {7, 0, 1}, {9, 0, 0}, {12, 0, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    const DatabaseObject* object = collector.Find(c.id);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->isTovrel, c.isTovrel);  // IsTovrel: content type 0 and an ID other than 0
    EXPECT_EQ(object->fields.size(), c.fields);
    // The site ID and name come out the same for every row, whatever the row holds.
    EXPECT_EQ(object->siteID, 1);
    EXPECT_EQ(object->siteName.Str(), "ActionSite");
  }
  const DatabaseObject& patch = *collector.Find(5);
  EXPECT_EQ(patch.name.Str(), "Patch policy");
  EXPECT_EQ(patch.userName.Str(), "operator");
  EXPECT_EQ(patch.contentType, 0);
  // The creation time of the current row, in microseconds, with a zero time-zone offset.
  EXPECT_EQ(patch.creationTime,
            DateTimeToMicroseconds(DateTime(Date(2021, 6, 1), TimeOfDay(12, 0, 0), TimeZoneOffset())));
  // The version components come from the versions row. Components past those given read as zero,
  // up to index 127.
  EXPECT_EQ(patch.firstVersion.component[0], 1u);
  EXPECT_EQ(patch.firstVersion.component[1], 0u);
  EXPECT_EQ(patch.latestVersion.component[0], 1u);
  EXPECT_EQ(patch.latestVersion.component[1], 2u);
  EXPECT_EQ(patch.latestVersion.component[127], 0u);
  EXPECT_EQ(patch.GetField(LiteralRange("Relevance"), 0).Str(), "true");
  EXPECT_EQ(collector.Find(9)->parentID, 1);

  // Exactly one error: a description of the object paired with a non-empty message.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first.Str(), "tovrel #11 'Malformed'");
  EXPECT_FALSE(errors[0].second.empty());
}

TEST_F(ActionSiteObjectsTest, TheSequenceRangeAndTheLastUsedSequence) {
  StoredObject early{20, 0, 0, 2, "Early", "NULL"};
  early.sequence = 41;
  StoredObject late{21, 0, 0, 2, "Late", "NULL"};
  late.sequence = 42;
  Store({early, late});
  const struct {
    std::uint64_t first, last;
    std::string ids;
  } kCases[] = {{0, 100, "20 21 "}, {40, 100, "20 21 "}, {41, 100, "21 "}, {0, 41, "20 "}, {42, 100, ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    ObjectCollector collector;
    ObjectQueryErrors errors;
    ReadActionSiteObjects(*connection_, c.first, c.last, collector, errors, {});
    const std::string ids = IdsOf(collector);
    EXPECT_EQ(ids, c.ids);
  }

  // Fetching runs up to the last used sequence, and reads nothing when the database reports none.
  server_.Execute("UPDATE test_last_used_sequence SET sequence = 41");
  ObjectCollector upTo41;
  FetchActionSiteObjects(*connection_, upTo41, {});
  // The last used sequence 41 gives the range up to 41, which holds only object 20.
  EXPECT_EQ(upTo41.objects.size(), 1u);
  server_.Execute("UPDATE test_last_used_sequence SET sequence = 0");
  ObjectCollector none;
  EXPECT_THROW(FetchActionSiteObjects(*connection_, none, {}), NothingReturnedFromQuery);
  // The throw happens before Begin, so the collector sees no calls at all.
  EXPECT_EQ(none.calls, "");
}

ObjectNameSet Names(std::initializer_list<const char*> names) {
  ObjectNameSet set;
  // ObjectNameSet is ordered, so the statement binds names in set order, not in the order given
  // here.
  for (const char* n : names) set.insert(AutoUString<UTF8>(CStringRange(n)));
  return set;
}

TEST_F(ActionSiteObjectsTest, NameFiltersIgnoreLetterCaseAndBindInSetOrder) {
  Store({{30, 0, 0, 2, "Disk Space", "NULL"}, {31, 0, 0, 2, "Free Memory", "NULL"}, {32, 0, 0, 2, "Other", "NULL"}});
  // The statement exactly as logged, tabs included. Each case must log this text followed by its
  // clause.
  const std::string base =
      "select P.ID, V.FirstVersion, V.LatestVersion, P.ParentID,\t\tP.CreationTime, P.Username, P.ContentType, P.Name, "
      "P.Fields\t\tfrom LOCAL_OBJECT_DEFS D\t\tinner join VERSIONS V\t\ton V.Sitename = 'ActionSite'\t\tand D.ID       = "
      "V.ID\t\tand D.Version  = V.LatestVersion\t\tand D.Sequence BETWEEN ? and ?\t\tinner join LOCAL_OBJECT_DEFS "
      "P\t\ton P.ID      = D.ID\t\tand P.Version = D.Version\t\tand P.ContentType IN ( 0, 2, 5, 6 )\t\tand ( D.ParentID "
      "!= 1 or P.ContentType = 6 )";
  const struct {
    ObjectNameSet names;
    std::string clause;
    std::string ids;
  } kCases[] = {
      {Names({"disk space"}), " AND lower( D.Name ) IN ( lower( ? ) ); ", "30 "},
      {Names({"FREE MEMORY", "disk space"}), " AND lower( D.Name ) IN ( lower( ? ), lower( ? ) ); ", "30 31 "},
      {Names({"nothing"}), " AND lower( D.Name ) IN ( lower( ? ) ); ", ""},
      {Names({""}), " AND lower( D.Name ) IN ( lower( ? ) ); ", ""},  // an empty name is bound, not NULL
      {Names({}), "", "30 31 32 "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.clause + c.ids);
    // A fresh capture for each case, so each check sees only that case's statement.
    LogCapture log({"database"});
    ObjectCollector collector;
    ObjectQueryErrors errors;
    ReadActionSiteObjects(*connection_, 0, 100, collector, errors, c.names);
    const std::string ids = IdsOf(collector);
    EXPECT_EQ(ids, c.ids);
    EXPECT_TRUE(log.Contains("database:" + base + c.clause)) << "the statement as sent";
  }
}

TEST_F(ActionSiteObjectsTest, LargeNameSetsGoInBatchesOrNotAtAll) {
  Store({{40, 0, 0, 2, "PATCH", "NULL"}, {41, 0, 0, 2, "A0005", "NULL"}});

  // 1,999 names, then "Patch" closing the first statement and "patch" opening the second: the
  // object both find is handed over once.
  ObjectNameSet split;
  for (int i = 0; i < 1999; ++i) {
    char name[8];
    // Gives "A0000" to "A1998". "A0005" matches object 41, and the buffer of 8 fits five
    // characters plus the terminator.
    std::snprintf(name, sizeof name, "A%04d", i);
    split.insert(AutoUString<UTF8>(CStringRange(name)));
  }
  split.insert(AutoUString<UTF8>(LiteralRange("Patch")));
  split.insert(AutoUString<UTF8>(LiteralRange("patch")));
  {
    LogCapture log({"database"});
    ObjectCollector collector;
    ObjectQueryErrors errors;
    ReadActionSiteObjects(*connection_, 0, 100, collector, errors, split);
    // Object 40 matches both "Patch" and "patch" in two statements but is received once, and the
    // two batches share one Begin and one End.
    EXPECT_EQ(collector.calls, "BRRE");
    std::size_t statements = 0;
    // Counts the logged statements that carry a name filter.
    for (const std::string& line : log.Lines()) statements += line.find("lower( D.Name ) IN") != std::string::npos;
    EXPECT_EQ(statements, 2u);
  }

  // Past 65,532 names there is no filter at all.
  ObjectNameSet huge;
  // 65,533 names, one past the limit. None of them matches either stored object, so getting both
  // objects back shows that no filter was applied.
  for (int i = 0; i < 65533; ++i) huge.insert(AutoUString<UTF8>(FormatSigned32(i, 6).Range()));
  ObjectCollector all;
  ObjectQueryErrors errors;
  ReadActionSiteObjects(*connection_, 0, 100, all, errors, huge);
  EXPECT_EQ(all.objects.size(), 2u);
}

TEST_F(ActionSiteObjectsTest, ANameLongerThanItsColumnIsRefusedBeforeAnythingRuns) {
  LogCapture log({"database"});
  ObjectCollector collector;
  ObjectQueryErrors errors;
  ObjectNameSet names = Names({"short"});
  names.insert(AutoUString<UTF8>(StringRange(std::string(256, 'n'))));
  // The 256-character name is refused even though "short" would fit, and the message gives both
  // lengths in characters.
  EXPECT_EQ(MessageOf<TextParameterTooLong>([&] { ReadActionSiteObjects(*connection_, 0, 100, collector, errors, names); }),
            "Database Error: A text of 256 characters is longer than its column of 255 characters.");
  EXPECT_EQ(collector.calls, "");
  // No statement was logged, so the check happens before anything is sent.
  EXPECT_FALSE(log.Contains("LOCAL_OBJECT_DEFS"));
  // 255 characters (of two bytes each in UTF-8) still fit.
  std::string wide;
  // 255 characters are 510 bytes here. The limit counts characters, not bytes.
  for (int i = 0; i < 255; ++i) wide += "\xC3\xA9";
  ReadActionSiteObjects(*connection_, 0, 100, collector, errors, {AutoUString<UTF8>(StringRange(wide))});
  // The query runs and matches nothing, so only Begin and End arrive.
  EXPECT_EQ(collector.calls, "BE");
}

TEST_F(ActionSiteObjectsTest, SqlServerGetsTheLoopJoinHint) {
  // The server's own connection, which makes the statement put "loop" in both inner joins.
  std::unique_ptr<DatabaseConnection> sqlServer = server_.Connect();
  LogCapture log({"database"});
  ObjectCollector collector;
  ObjectQueryErrors errors;
  // The stand-in server does not know the hint; the text is checked as sent.
  EXPECT_THROW(ReadActionSiteObjects(*sqlServer, 0, 100, collector, errors, Names({"x"})), ODBCException);
  EXPECT_TRUE(log.Contains(
      "database:select P.ID, V.FirstVersion, V.LatestVersion, P.ParentID,\t\tP.CreationTime, P.Username, "
      "P.ContentType, P.Name, P.Fields\t\tfrom LOCAL_OBJECT_DEFS D\t\tinner loop join VERSIONS V\t\ton V.Sitename = "
      "'ActionSite'\t\tand D.ID       = V.ID\t\tand D.Version  = V.LatestVersion\t\tand D.Sequence BETWEEN ? and "
      "?\t\tinner loop join LOCAL_OBJECT_DEFS P\t\ton P.ID      = D.ID\t\tand P.Version = D.Version\t\tand "
      "P.ContentType IN ( 0, 2, 5, 6 )\t\tand ( D.ParentID != 1 or P.ContentType = 6 ) AND lower( D.Name ) IN ( "
      "lower( ? ) ); "));
  // The statement fails when it runs, before any Begin.
  EXPECT_EQ(collector.calls, "");
}

TEST_F(ActionSiteObjectsTest, TheLatestVersionOfOneObject) {
  Store({{50, 1, 0, 0, "Fix", Utf8Bytes(FieldsXml({{"Relevance", "false"}}))}});
  DatabaseObject object;
  // Fills object from the latest version of ID 50 with the flag set.
  GetActionSiteObjectVersion(*connection_, 50, true, object);
  EXPECT_EQ(object.id, 50);
  EXPECT_EQ(object.siteID, 1);
  EXPECT_EQ(object.isTovrel, 1);
  EXPECT_EQ(object.name.Str(), "Fix");
  EXPECT_EQ(object.siteName.Str(), "ActionSite");
  EXPECT_EQ(object.latestVersion.component[1], 2u);
  EXPECT_EQ(object.GetField(LiteralRange("Relevance"), 0).Str(), "false");

  EXPECT_NE(QueryActionSiteObject(*connection_, 50, true, LiteralRange("ActionSite")), nullptr);
  EXPECT_EQ(QueryActionSiteObject(*connection_, 50, true, LiteralRange("Elsewhere")), nullptr);
  // A site name of 129 characters is refused with TextParameterTooLong instead of returning
  // nullptr.
  EXPECT_THROW(QueryActionSiteObject(*connection_, 50, true, StringRange(std::string(129, 's'))), TextParameterTooLong);

  DatabaseObject untouched;
  untouched.name.Assign(LiteralRange("before"));
  // The wrong flag or an unknown ID both throw and leave the target's fields as they were.
  EXPECT_THROW(GetActionSiteObjectVersion(*connection_, 50, false, untouched), NothingReturnedFromQuery);
  EXPECT_THROW(GetActionSiteObjectVersion(*connection_, 51, true, untouched), NothingReturnedFromQuery);
  EXPECT_EQ(untouched.name.Str(), "before");

  // A second row with the same ID, flag and version makes the lookup match twice, which raises
  // UnexpectedResultsException.
  server_.Execute(
      "INSERT INTO local_object_defs (id, istovrel, version, name) VALUES (50, 1, '\\x0000000100000002', 'copy')");
  EXPECT_THROW(GetActionSiteObjectVersion(*connection_, 50, true, object), UnexpectedResultsException);
}

// Builds an object in memory only, for the filter tests that need no database.
DatabaseObject MakeObject(std::int32_t id, bool isTovrel, std::int32_t parent, std::int32_t contentType,
                          std::vector<std::pair<const char*, const char*>> fields) {
  DatabaseObject object;
  object.id = id;
  object.isTovrel = isTovrel ? 1 : 0;
  object.parentID = parent;
  object.contentType = contentType;
  for (const auto& [name, contents] : fields) object.AddField(CStringRange(name), CStringRange(contents), 0);
  return object;
}

TEST(ActionSiteFiltersTest, KeepOnlyTheirKind) {
  const struct {
    const char* what;
    DatabaseObject object;
    bool group;
    bool property;
  } kCases[] = {
      {"computer group", MakeObject(1, true, 0, 0, {{"Tovrel Type", "ComputerGroup"}}), true, false},
      {"group of parent 1", MakeObject(2, true, 1, 0, {{"Tovrel Type", "ComputerGroup"}}), false, false},
      {"group not flagged IsTovrel", MakeObject(3, false, 0, 0, {{"Tovrel Type", "ComputerGroup"}}), false, false},
      {"other letter case", MakeObject(4, true, 0, 0, {{"Tovrel Type", "computergroup"}}), false, false},
      {"task", MakeObject(5, true, 0, 0, {{"Tovrel Type", "Task"}}), false, false},
      {"property", MakeObject(6, false, 0, 5, {}), false, true},
      {"property of a parent", MakeObject(7, false, 3, 5, {}), false, false},
      {"property override", MakeObject(8, false, 0, 5, {{"IsPropertyOverride", "1"}}), false, false},
      {"property of ID 0", MakeObject(0, false, 0, 5, {}), false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Fresh maps for each case, so each size reflects only that one object.
    ActionSiteObjectMap groups;
    ActionSiteObjectMap properties;
    ActionSiteComputerGroupsFilter groupFilter(groups);
    ActionSitePropertiesFilter propertyFilter(properties);
    // Each object goes to both filters: one object can land in at most one of the two maps.
    groupFilter.Receive(c.object);
    propertyFilter.Receive(c.object);
    EXPECT_EQ(groups.size(), c.group ? 1u : 0u);
    EXPECT_EQ(properties.size(), c.property ? 1u : 0u);
  }

  // One ID with and without the flag takes two entries; the later of one key wins.
  ActionSiteObjectMap properties;
  ActionSitePropertiesFilter filter(properties);
  DatabaseObject first = MakeObject(9, false, 0, 5, {});
  first.name.Assign(LiteralRange("first"));
  DatabaseObject second = first;
  second.name.Assign(LiteralRange("second"));
  filter.Receive(first);
  filter.Receive(MakeObject(9, true, 0, 5, {}));
  filter.Receive(second);
  ASSERT_EQ(properties.size(), 2u);
  EXPECT_EQ(properties.at({9, false}).name.Str(), "second");
}

}  // namespace
