/*
 * Runs OdbcStatement and its helpers against a live server database reached through the
 * ServerDatabase singleton, using the test_values table. The fixture connects before each test and
 * empties the table. Tests that loop over sizes delete their row again before the next round, so
 * the same id can be reused. Values go in through bound parameters or literal SQL and come back
 * through the statement's getters or bound columns, covering long and binary data, NULL against
 * empty, truncation, timestamps, row counts, shared handles, SQL logging and typed driver
 * failures. The last test checks the byte encoding of values without a database.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Interface/RowReceiver.h"
#include "Shared/Database/Interface/ValueEncoding.h"
#include "foundation/Numerals.h"
#include "text/DataReaders.h"
#include "text/DataStreams.h"
#include "support/ServerDatabase.h"
#include "support/LogCapture.h"

namespace {

// A text of `characters` UTF-16 units mixing ASCII, a two-byte letter and a surrogate pair.
std::string MixedText(std::size_t characters) {
  // Counts UTF-16 units, not bytes or code points: each ASCII letter and each é is one unit, and
  // the pair is two. Tracing from zero gives a, é, c, the pair at unit 3, then f at unit 5 and é
  // at unit 6.
  std::string text;
  std::size_t units = 0;
  while (units < characters) {
    const std::size_t left = characters - units;
    // The pair needs two units left, so the result has exactly `characters` units. For 4 units,
    // the step at unit 3 has one unit left and writes d instead.
    if (units % 7 == 3 && left >= 2) {
      text += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
      units += 2;
    } else if (units % 5 == 1) {
      text += "\xC3\xA9";  // é
      ++units;
    } else {
      text += static_cast<char>('a' + units % 26);
      ++units;
    }
  }
  return text;
}

// Fixture shared by the database tests. Each test gets a new connection and an empty test_values
// table.
class OdbcStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server instance is shared across tests; only the connection is new for each test.
    connection_ = server_.Connect();
    // Clearing first means rows left by an earlier or failed test cannot change row counts or
    // ORDER BY results.
    Run("DELETE FROM test_values");
  }
  // Runs one statement directly and destroys it at once. Used for setup and cleanup SQL whose
  // results the test does not read.
  void Run(const std::string& sql) {
    OdbcStatement statement(*connection_);
    statement.ExecDirect(StringRange(sql));
  }

  ServerDatabase& server_ = ServerDatabase::Instance();
  std::unique_ptr<DatabaseConnection> connection_;
};

// Lengths include 0, 1, values on each side of 1024 and 2048 units, and a long one. At each
// length, text with multi-byte letters and surrogate pairs must come back unchanged through
// LongTextParameter and GetText.
TEST_F(OdbcStatementTest, LongTextsRoundTripThroughParametersAndTheGrowingReader) {
  for (const std::size_t length : {std::size_t(0), std::size_t(1), std::size_t(1023), std::size_t(1024),
                                   std::size_t(1025), std::size_t(2047), std::size_t(10000)}) {
    SCOPED_TRACE(length);
    const std::string text = MixedText(length);
    {
      OdbcStatement insert(*connection_);
      insert.Prepare(LiteralRange("INSERT INTO test_values (id, txt) VALUES (1, ?)"));
      LongTextParameter parameter;
      parameter.Bind(insert, 1, StringRange(text));
      insert.Execute();
      EXPECT_EQ(insert.RowCount(), 1);
    }
    OdbcStatement select(*connection_);
    select.ExecDirect(LiteralRange("SELECT txt, length(txt) FROM test_values WHERE id = 1"));
    ASSERT_TRUE(select.Fetch());
    EXPECT_EQ(select.GetText(1).Str(), text);
    EXPECT_FALSE(select.Fetch());
    // Empties the table so the next length can insert id 1 again.
    Run("DELETE FROM test_values");
  }
}

TEST_F(OdbcStatementTest, BinaryKeepsEveryByte) {
  for (const std::size_t length : {std::size_t(1), std::size_t(1023), std::size_t(1024), std::size_t(1025),
                                   std::size_t(5000)}) {
    SCOPED_TRACE(length);
    std::string bytes;
    std::string hex;
    for (std::size_t i = 0; i < length; ++i) {
      // Every third byte is zero, and the others are i*37 cut to eight bits: i=1 gives 37, i=4
      // gives 148, and i=7 gives 3 from 259. Zeros therefore occur throughout and at both ends.
      const unsigned char b = i % 3 == 0 ? 0 : static_cast<unsigned char>(i * 37);
      bytes.push_back(static_cast<char>(b));
      // hex holds the same bytes as two hex digits each, high nibble first, for the decode()
      // literal.
      hex.push_back(HexDigitChar(b >> 4));
      hex.push_back(HexDigitChar(b & 15));
    }
    bytes.back() = '\0';  // the last byte of a full buffer is a zero too
    hex.replace(hex.size() - 2, 2, "00");
    // The row goes in as an SQL literal, so only reading through GetBytes is under test here.
    Run("INSERT INTO test_values (id, bin) VALUES (2, decode('" + hex + "', 'hex'))");
    OdbcStatement select(*connection_);
    select.ExecDirect(LiteralRange("SELECT bin FROM test_values WHERE id = 2"));
    ASSERT_TRUE(select.Fetch());
    // std::string equality uses the length, so embedded zeros are compared too.
    EXPECT_EQ(select.GetBytes(1).Str(), bytes);
    Run("DELETE FROM test_values");
  }
}

// Row 3 stores NULL in txt and name, and row 4 stores empty strings. Reading back, both give empty
// text, and only GetWideText's return value tells NULL (false) from empty (true). bin is never
// set, and the CASE column is NULL for row 3 and empty for row 4. GetBytes reads all of these as
// empty.
TEST_F(OdbcStatementTest, NullAndEmptyBothReadEmpty) {
  {
    OdbcStatement insert(*connection_);
    insert.Prepare(LiteralRange("INSERT INTO test_values (id, txt, name) VALUES (?, ?, ?)"));
    // id is bound by address, so setting it before each Execute sends 3 and then 4 through the
    // same binding.
    SQLINTEGER id = 0;
    insert.Check(SQLBindParameter(insert.Handle(), 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr));
    NullTextParameter nullText;
    LongTextParameter emptyText;
    SQLBindCharParameter<128> name;
    id = 3;
    nullText.Bind(insert, 2);
    name.Bind(insert, 3, TextRange(), true);  // empty is NULL
    insert.Execute();
    id = 4;
    // Rebinding parameter 2 between executes replaces the NULL text binding with an empty
    // LongTextParameter.
    emptyText.Bind(insert, 2, TextRange());
    name.Bind(insert, 3, TextRange(), false);  // empty stays empty
    insert.Execute();
  }
  OdbcStatement select(*connection_);
  select.ExecDirect(LiteralRange(
      "SELECT id, txt IS NULL, name IS NULL, txt, name, bin, CASE WHEN id = 4 THEN ''::bytea END FROM test_values "
      "ORDER BY id"));
  const struct {
    int id;
    bool null;
  } kRows[] = {{3, true}, {4, false}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.id);
    ASSERT_TRUE(select.Fetch());
    EXPECT_EQ(select.GetText(1).Str(), std::to_string(row.id));
    // The boolean IS NULL columns read as the text "1" or "0".
    EXPECT_EQ(select.GetText(2).Str(), row.null ? "1" : "0");
    EXPECT_EQ(select.GetText(3).Str(), row.null ? "1" : "0");
    AutoUString<UTF16> wide;
    EXPECT_EQ(select.GetWideText(4, wide), !row.null);
    EXPECT_TRUE(wide.empty());
    EXPECT_EQ(select.GetText(5).Str(), "");
    EXPECT_EQ(select.GetBytes(6).Str(), "");
    EXPECT_EQ(select.GetBytes(7).Str(), "");
  }
  EXPECT_FALSE(select.Fetch());
}

TEST_F(OdbcStatementTest, FixedSizeParametersAndBoundColumns) {
  // name128 is 128 units, so it fills SQLBindCharParameter<128> exactly. A five-letter text in a
  // four-unit parameter makes Bind throw ODBCException.
  const std::string name128 = MixedText(128);
  {
    OdbcStatement insert(*connection_);
    insert.Prepare(LiteralRange("INSERT INTO test_values (id, name) VALUES (5, ?)"));
    SQLBindCharParameter<128> name;
    name.Bind(insert, 1, StringRange(name128), true);
    insert.Execute();
    SQLBindCharParameter<4> tooLong;
    EXPECT_THROW(tooLong.Bind(insert, 1, LiteralRange("abcde"), false), ODBCException);
  }
  // Captures debug logging so the truncation warning of the clamped column can be checked.
  LogCapture log({"debug"});
  OdbcStatement select(*connection_);
  WideColumn<128> full;
  WideColumn<4> clamped;
  // Columns are bound before ExecDirect, and each Fetch fills their buffers.
  full.Bind(select, 1);
  clamped.Bind(select, 2);
  select.ExecDirect(LiteralRange("SELECT name, name FROM test_values WHERE id = 5"));
  ASSERT_TRUE(select.Fetch());
  EXPECT_EQ(full.Text().Str(), name128);
  // Longer than its buffer: the driver warns and the text is cut to the buffer's four units, less
  // the first half of the surrogate pair that the cut split.
  EXPECT_EQ(name128.substr(0, 4), "a\xC3\xA9" "c");
  EXPECT_EQ(clamped.Text().Str(), "a\xC3\xA9" "c");
  // A call that succeeds with a warning still logs its diagnostics under debug.
  EXPECT_TRUE(log.Contains("debug:Successful ODBC call returned:\n"));
  // After the single row, Fetch stays false when called again.
  EXPECT_FALSE(select.Fetch());
  EXPECT_FALSE(select.Fetch());
}

// BoundWideText takes a buffer, its capacity in units and an ODBC length indicator in bytes. NULL
// and 0 give empty, 4 bytes give two units, an odd 5 rounds down to two, and 8 gives all four.
// 1000 and SQL_NO_TOTAL are clamped to the four-unit capacity. A high surrogate left at the end of
// the kept units is dropped, so split gives "abc" with either indicator.
TEST(BoundWideTextTest, LengthIndicators) {
  const char16_t buffer[5] = {u'a', u'b', u'c', u'd', 0};
  const char16_t split[5] = {u'a', u'b', u'c', 0xD83D, 0};
  EXPECT_EQ(BoundWideText(split, 4, 10).Str(), "abc");
  EXPECT_EQ(BoundWideText(split, 4, SQL_NO_TOTAL).Str(), "abc");
  const struct {
    OdbcLength indicator;
    const char* expected;
  } kCases[] = {{SQL_NULL_DATA, ""}, {0, ""}, {4, "ab"}, {5, "ab"}, {8, "abcd"}, {1000, "abcd"}, {SQL_NO_TOTAL, "abcd"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.indicator);
    EXPECT_EQ(BoundWideText(buffer, 4, c.indicator).Str(), c.expected);
  }
}

// Years 1815 through 9999 round trip with second precision and no fraction. DateTimeToTimestamp
// itself refuses 1814, year 10000, 29 February of a non-leap year and hour 24.
TEST_F(OdbcStatementTest, TimestampsRoundTrip) {
  const DateTime kValues[] = {
      DateTime(Date(1815, 1, 1), TimeOfDay(0, 0, 0), TimeZoneOffset()),
      DateTime(Date(2024, 2, 29), TimeOfDay(12, 34, 56), TimeZoneOffset()),
      DateTime(Date(9999, 12, 31), TimeOfDay(23, 59, 59), TimeZoneOffset()),
  };
  int id = 10;
  for (const DateTime& value : kValues) {
    SCOPED_TRACE(value.date.year);
    SQL_TIMESTAMP_STRUCT stamp{};
    DateTimeToTimestamp(value, stamp);
    EXPECT_EQ(stamp.fraction, 0u);
    {
      OdbcStatement insert(*connection_);
      insert.Prepare(LiteralRange("INSERT INTO test_values (id, stamp) VALUES (?, ?)"));
      // key and stamp stay alive until Execute inside this scope, because ODBC reads bound input
      // buffers at execution.
      SQLINTEGER key = id;
      insert.Check(SQLBindParameter(insert.Handle(), 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &key, 0, nullptr));
      // Column size 19 is the length of a timestamp written as yyyy-mm-dd hh:mm:ss, with 0
      // fractional digits.
      insert.Check(SQLBindParameter(insert.Handle(), 2, SQL_PARAM_INPUT, SQL_C_TIMESTAMP, SQL_TIMESTAMP, 19, 0, &stamp,
                                    0, nullptr));
      insert.Execute();
    }
    OdbcStatement select(*connection_);
    SQL_TIMESTAMP_STRUCT read{};
    // Bound before ExecDirect with no length indicator, so Fetch writes the row straight into
    // read.
    select.Check(SQLBindCol(select.Handle(), 1, SQL_C_TIMESTAMP, &read, sizeof read, nullptr));
    select.ExecDirect(StringRange("SELECT stamp FROM test_values WHERE id = " + std::to_string(id)));
    ASSERT_TRUE(select.Fetch());
    const DateTime back = TimestampToDateTime(read);
    EXPECT_TRUE(back.date == value.date);
    EXPECT_TRUE(back.time == value.time);
    // The round trip yields a zero zone offset.
    EXPECT_EQ(back.zone.seconds, 0);
    ++id;
  }

  const DateTime kRefused[] = {
      DateTime(Date(1814, 12, 31), TimeOfDay(23, 59, 59), TimeZoneOffset()),
      DateTime(Date(10000, 1, 1), TimeOfDay(0, 0, 0), TimeZoneOffset()),
      DateTime(Date(2023, 2, 29), TimeOfDay(0, 0, 0), TimeZoneOffset()),
      DateTime(Date(2023, 1, 1), TimeOfDay(24, 0, 0), TimeZoneOffset()),
  };
  for (const DateTime& value : kRefused) {
    SQL_TIMESTAMP_STRUCT stamp{};
    EXPECT_THROW(DateTimeToTimestamp(value, stamp), InvalidSQLTimeStampError) << value.date.year;
  }
}

TEST_F(OdbcStatementTest, NoDataIsNoError) {
  // Under ODBC 2 behaviour psqlODBC reports an update of no row as plain success; either way it
  // raises nothing and counts no row.
  OdbcStatement update(*connection_);
  update.ExecDirect(LiteralRange("UPDATE test_values SET txt = 'x' WHERE id = -1"));
  EXPECT_EQ(update.RowCount(), 0);
  OdbcStatement insert(*connection_);
  // An insert of two rows through one VALUES list counts 2, and ExecDirect returns true.
  EXPECT_TRUE(insert.ExecDirect(LiteralRange("INSERT INTO test_values (id) VALUES (20), (21)")));
  EXPECT_EQ(insert.RowCount(), 2);
  OdbcStatement ansi(*connection_);
  // The narrow-text variant must also raise nothing on an update that touches no row.
  ansi.ExecDirectText("UPDATE test_values SET txt = 'y' WHERE id = -1");
}

// Copies and assignment share one statement handle and its cursor. After the original is destroyed
// the copy fetches 30, the assigned statement continues with 31, and the copy then finds no row.
// Closing, unbinding and resetting the copy after the cursor ends must not throw.
TEST_F(OdbcStatementTest, CopiesShareTheHandle) {
  Run("INSERT INTO test_values (id) VALUES (30), (31)");
  std::unique_ptr<OdbcStatement> first = std::make_unique<OdbcStatement>(*connection_);
  first->ExecDirect(LiteralRange("SELECT id FROM test_values ORDER BY id"));
  OdbcStatement copy(*first);
  OdbcStatement assigned(*connection_);
  assigned = copy;
  EXPECT_EQ(copy.Handle(), first->Handle());
  // Destroying the original must not free the handle while copies remain.
  first.reset();
  ASSERT_TRUE(copy.Fetch());
  EXPECT_EQ(copy.GetText(1).Str(), "30");
  ASSERT_TRUE(assigned.Fetch());
  EXPECT_EQ(assigned.GetText(1).Str(), "31");
  EXPECT_FALSE(copy.Fetch());
  copy.CloseCursor();
  copy.UnbindColumns();
  copy.ResetParameters();
}

// Under the "database" category, each prepared or direct statement logs its SQL text once, with
// its ? placeholders and not the bound value. The captured lines are therefore exactly the INSERT
// and SELECT 1.
TEST_F(OdbcStatementTest, SqlTextsAreLoggedWithoutParameters) {
  const std::string kSecretValue = "parameter-value-never-logged";
  {
    LogCapture log({"database"});
    OdbcStatement statement(*connection_);
    statement.Prepare(LiteralRange("INSERT INTO test_values (id, txt) VALUES (40, ?)"));
    LongTextParameter parameter;
    parameter.Bind(statement, 1, StringRange(kSecretValue));
    statement.Execute();
    OdbcStatement direct(*connection_);
    direct.ExecDirect(LiteralRange("SELECT 1"));
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"database:INSERT INTO test_values (id, txt) VALUES (40, ?)",
                                               "database:SELECT 1"}));
  }
  {
    // With only "debug" captured, statement texts do not appear.
    LogCapture log({"debug"});  // "database" off
    OdbcStatement direct(*connection_);
    direct.ExecDirect(LiteralRange("SELECT 2"));
    EXPECT_FALSE(log.Contains("SELECT 2"));
  }
}

// Rows arrive in id order (b, a, c) rather than name order, wrapped by Begin and End. These are
// called through the base reference, so the overrides run.
TEST_F(OdbcStatementTest, RowsReachTheReceiverInOrder) {
  Run("INSERT INTO test_values (id, name) VALUES (50, 'b'), (51, 'a'), (52, 'c')");
  struct Collect : RowReceiver<std::string> {
    explicit Collect(std::vector<std::string>& out) : out_(&out) {}
    void Begin() override { out_->push_back("begin"); }
    void Receive(const std::string& row) override { out_->push_back(row); }
    void End() override { out_->push_back("end"); }
    std::vector<std::string>* out_;
  };
  std::vector<std::string> seen;
  Collect receiver(seen);
  RowReceiver<std::string>& base = receiver;
  OdbcStatement select(*connection_);
  WideColumn<128> name;
  name.Bind(select, 1);
  select.ExecDirect(LiteralRange("SELECT name FROM test_values ORDER BY id"));
  base.Begin();
  while (select.Fetch()) base.Receive(name.Text().Str());
  base.End();
  EXPECT_EQ(seen, (std::vector<std::string>{"begin", "b", "a", "c", "end"}));
}

// Failures of real statements: each raises its class with the driver's record in the message.
TEST_F(OdbcStatementTest, RealFailuresAreTyped) {
  // kOther expects exactly ODBCException; the other kinds expect their subclass.
  enum Kind { kOther, kConnection, kDeadlock };
  const struct {
    const char* name;
    const char* sql;
    Kind kind;
    const char* piece;
    // Defaults to empty, so cases without a text pass the find check, since an empty string is
    // always found at 0.
    const char* text = "";
  } kCases[] = {
      {"missing table", "SELECT * FROM no_such_table", kOther, "(42P01: ", "relation \"no_such_table\" does not exist"},
      {"deadlock", "SELECT test_raise_sqlstate('40001', 'deadlock victim')", kDeadlock, "(40001: ", "deadlock victim"},
      {"time-out", "SELECT test_raise_sqlstate('S1T00', 'timed out')", kConnection, "(S1T00: "},
      {"communication link", "SELECT test_raise_sqlstate('08S01', 'link failure')", kConnection, "(08S01: "},
      {"network sentence",
       "SELECT test_raise_sqlstate('01000', '[DBNETLIB]General network error. Check your network documentation.')",
       kConnection, "(01000: "},
      {"IMC0 state", "SELECT test_raise_sqlstate('IMC06', 'gone')", kConnection, "(IMC06: "},
      // PostgreSQL's duplicate key carries no DB2 native code: not the integrity rule.
      {"duplicate key", "INSERT INTO test_values (id) VALUES (60), (60)", kOther, "(23505: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OdbcStatement statement(*connection_);
    try {
      statement.ExecDirect(CStringRange(c.sql));
      ADD_FAILURE() << "no failure";
    } catch (const ODBCException& e) {
      const std::string message = e.Message().Str();
      // rfind from position 0 tests that the message starts with the prefix.
      EXPECT_EQ(message.rfind("Database Error: ", 0), 0u) << message;
      EXPECT_NE(message.find(c.piece), std::string::npos) << message;
      EXPECT_NE(message.find(c.text), std::string::npos) << message;
      // Only the connection cases may be DatabaseConnectionError, and only the deadlock case
      // DatabaseDeadlockException.
      EXPECT_EQ(dynamic_cast<const DatabaseConnectionError*>(&e) != nullptr, c.kind == kConnection) << message;
      EXPECT_EQ(dynamic_cast<const DatabaseDeadlockException*>(&e) != nullptr, c.kind == kDeadlock) << message;
      if (c.kind == kOther) {
        EXPECT_EQ(typeid(e), typeid(ODBCException)) << message;
      }
    }
  }
}

TEST_F(OdbcStatementTest, LostConnectionIsAConnectionError) {
  // Ending its own server session makes that statement fail. The next statement on the same
  // connection must raise DatabaseConnectionError with 08S01 in its message. Any other exception
  // type escapes the catch and fails the test.
  OdbcStatement kill(*connection_);
  EXPECT_THROW(kill.ExecDirect(LiteralRange("SELECT pg_terminate_backend(pg_backend_pid())")), ODBCException);
  OdbcStatement after(*connection_);
  try {
    after.ExecDirect(LiteralRange("SELECT 1"));
    ADD_FAILURE() << "ran on a lost connection";
  } catch (const DatabaseConnectionError& e) {
    EXPECT_NE(e.Message().View().find("(08S01: "), std::string_view::npos) << e.Message().Str();
  }
}

TEST(ValueEncodingTest, ByteForms) {
  // Writes values into a sink that appends every byte to a string, then reads some back. An empty
  // text is four zero bytes, and each flag is one byte. Reads consume values in the order they
  // were written.
  std::string bytes;
  struct Sink : DataReceiver {
    // Sink keeps a pointer to bytes so every write lands in the test's string.
    explicit Sink(std::string& s) : s_(&s) {}
    void Begin() override {}
    void Receive(const char* b, const char* e) override { s_->append(b, e); }
    void End() override {}
    std::string* s_;
  } sink(bytes);
  WriteTextValue(sink, TextRange());
  EXPECT_EQ(bytes, std::string(4, '\0'));
  bytes.clear();
  WriteTextValue(sink, LiteralRange("ab"));
  WriteInt32Value(sink, 0x01020304);
  WriteByteValue(sink, 0xFE);
  WriteFlagValue(sink, true);
  WriteFlagValue(sink, false);
  WriteDateTimeValue(sink, DateTime(Date(1970, 1, 1), TimeOfDay(0, 0, 1), TimeZoneOffset::FromSeconds(3600)));
  const std::string expected = std::string("\x02\0\0\0ab", 6) + std::string("\x04\x03\x02\x01", 4) + "\xFE" +
                               std::string("\x01\x00", 2) +
                               // one second minus the hour of the zone, in microseconds: -3,599,000,000
                               std::string("\x40\x9E\x7B\x29\xFF\xFF\xFF\xFF", 8) + std::string("\x10\x0E\0\0", 4);
  EXPECT_EQ(bytes, expected);

  ConstDataReader reader(StringRange(bytes));
  EXPECT_EQ(ReadTextValue(reader).Str(), "ab");
  EXPECT_EQ(ReadInt32Value(reader), 0x01020304u);

  const std::string overflow("\xFF\xFF\xFF\xFF", 4);
  ConstDataReader overflowReader(StringRange(overflow));
  // The prefix in overflow makes ReadTextValue throw RequiredValueWouldOverflow. shortText must
  // throw too, and any exception type is accepted there.
  EXPECT_THROW(ReadTextValue(overflowReader), RequiredValueWouldOverflow);
  const std::string shortText("\x05\0\0\0abc", 7);
  ConstDataReader shortReader(StringRange(shortText));
  EXPECT_ANY_THROW(ReadTextValue(shortReader));
}

}  // namespace
