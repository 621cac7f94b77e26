/*
 * Checks the ODBC error helpers without a database. ClassifyOdbcRecords maps a list of diagnostic
 * records to an OdbcErrorClass, and RaiseOdbcError turns a class and a text into the matching
 * exception type. FormatOdbcRecords joins records into message lines, and CheckOdbcReturn raises
 * for return codes that carry no diagnostics. Rec builds records for the tables, and ClassName
 * turns classes into words so a failed comparison prints readable names. Each table-driven test
 * labels its cases with SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Database/Interface/OdbcErrors.h"

namespace {

using Record = OdbcDiagnosticRecord;

// Builds a record from a SQLSTATE, a native code and a message. The message defaults to "text"
// because most classification cases depend only on state and native code.
Record Rec(const char* state, std::int32_t native, const char* message = "text") {
  Record r;
  r.state = state;
  r.nativeError = native;
  r.message = AutoUString<UTF8>(CStringRange(message));
  return r;
}

// Gives each class a word for EXPECT_STREQ. "?" is returned only for a value that matches none of
// the cases.
const char* ClassName(OdbcErrorClass c) {
  switch (c) {
    case OdbcErrorClass::Other: return "other";
    case OdbcErrorClass::Connection: return "connection";
    case OdbcErrorClass::SessionInKillState: return "kill state";
    case OdbcErrorClass::IntegrityConstraint: return "integrity";
    case OdbcErrorClass::DB2DatabaseMissing: return "db2 missing";
    case OdbcErrorClass::DB2DatabaseDirectoryMissing: return "db2 directory";
    case OdbcErrorClass::Deadlock: return "deadlock";
    case OdbcErrorClass::Restoring: return "restoring";
    case OdbcErrorClass::InvalidObject: return "invalid object";
  }
  return "?";
}

// The table fixes these rules. An empty list is Other. Some states need a specific native code
// (S1000 with 596, 37000 with 4060, 23000 with 2627, 23505 with -803). Codes 922, 208, -30081 and
// -1224 decide whatever the state. Within one record, 208 wins over 08S01 and -1013 wins over
// 08001. Across records, the last one matching a rule decides, and a later record matching nothing
// does not undo it. SQLSTATE and the network sentence are compared case-sensitively, and the
// sentence may follow a bracketed prefix.
TEST(OdbcErrorsTest, ClassificationRules) {
  const struct {
    const char* name;
    std::vector<Record> records;
    OdbcErrorClass expected;
  } kCases[] = {
      {"no records", {}, OdbcErrorClass::Other},
      {"08001", {Rec("08001", 0)}, OdbcErrorClass::Connection},
      {"08S01", {Rec("08S01", 0)}, OdbcErrorClass::Connection},
      {"S1T00 time-out", {Rec("S1T00", 0)}, OdbcErrorClass::Connection},
      {"S1000 596", {Rec("S1000", 596)}, OdbcErrorClass::SessionInKillState},
      {"S1000 other code", {Rec("S1000", 597)}, OdbcErrorClass::Other},
      {"37000 4060", {Rec("37000", 4060)}, OdbcErrorClass::Connection},
      {"37000 other code", {Rec("37000", 4061)}, OdbcErrorClass::Other},
      {"23000 2627", {Rec("23000", 2627)}, OdbcErrorClass::IntegrityConstraint},
      {"23505 -803", {Rec("23505", -803)}, OdbcErrorClass::IntegrityConstraint},
      {"23505 without DB2 code", {Rec("23505", 7)}, OdbcErrorClass::Other},
      {"08004 -30061", {Rec("08004", -30061)}, OdbcErrorClass::DB2DatabaseMissing},
      {"08001 -1013 beats 08001", {Rec("08001", -1013)}, OdbcErrorClass::DB2DatabaseMissing},
      {"58031 -1031", {Rec("58031", -1031)}, OdbcErrorClass::DB2DatabaseDirectoryMissing},
      {"01000 10054", {Rec("01000", 10054)}, OdbcErrorClass::Connection},
      {"40001", {Rec("40001", 1205)}, OdbcErrorClass::Deadlock},
      {"IMC0 prefix", {Rec("IMC06", 0)}, OdbcErrorClass::Connection},
      {"IMC1 is not it", {Rec("IMC16", 0)}, OdbcErrorClass::Other},
      {"922 whatever state", {Rec("HY000", 922)}, OdbcErrorClass::Restoring},
      {"208 as 42S02", {Rec("42S02", 208)}, OdbcErrorClass::InvalidObject},
      {"208 as S0002", {Rec("S0002", 208)}, OdbcErrorClass::InvalidObject},
      {"208 beats 08S01 in one record", {Rec("08S01", 208)}, OdbcErrorClass::InvalidObject},
      {"-30081", {Rec("HY000", -30081)}, OdbcErrorClass::Connection},
      {"-1224", {Rec("57011", -1224)}, OdbcErrorClass::Connection},
      {"network sentence behind a prefix",
       {Rec("01000", 11, "[Microsoft][ODBC Driver 18]General network error. Check your network documentation.")},
       OdbcErrorClass::Connection},
      {"network sentence in other case", {Rec("01000", 11, "general network error. check your network documentation.")},
       OdbcErrorClass::Other},
      {"second record matches no rule", {Rec("08S01", 0), Rec("01000", 0)}, OdbcErrorClass::Connection},
      {"last matching record decides", {Rec("40001", 0), Rec("08S01", 0)}, OdbcErrorClass::Connection},
      {"deadlock after connection", {Rec("08S01", 0), Rec("40001", 0)}, OdbcErrorClass::Deadlock},
      {"SQLSTATE compared exactly", {Rec("08s01", 0)}, OdbcErrorClass::Other},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Comparing names rather than enum values makes a failure print both class words.
    EXPECT_STREQ(ClassName(ClassifyOdbcRecords(c.records)), ClassName(c.expected));
  }
}

// Each class raises its own exception type, with the message behind "Database Error: ".
TEST(OdbcErrorsTest, EachClassRaisesItsException) {
  // A generic lambda, so each call can pass its own probe lambda. It requires RaiseOdbcError to
  // throw, catches through the ODBCException base, and checks both the exact thrown type and the
  // message. If the call returns, ADD_FAILURE records it. An exception not derived from
  // ODBCException escapes and fails the test.
  const auto expectRaise = [](OdbcErrorClass errorClass, auto probe, const char* name) {
    SCOPED_TRACE(name);
    try {
      RaiseOdbcError(errorClass, LiteralRange("boom"));
      ADD_FAILURE() << "nothing raised";
    } catch (const ODBCException& e) {
      // ODBCException is polymorphic (the other tests dynamic_cast from it), so typeid on the
      // caught reference gives the thrown type. A subclass of the expected type would therefore
      // fail the probe.
      EXPECT_TRUE(probe(e)) << typeid(e).name();
      EXPECT_EQ(e.Message().Str(), "Database Error: boom");
    }
  };
  expectRaise(OdbcErrorClass::Connection, [](const ODBCException& e) { return typeid(e) == typeid(DatabaseConnectionError); }, "connection");
  expectRaise(OdbcErrorClass::DB2DatabaseMissing, [](const ODBCException& e) { return typeid(e) == typeid(DB2DatabaseDoesNotExist); }, "db2");
  expectRaise(OdbcErrorClass::DB2DatabaseDirectoryMissing, [](const ODBCException& e) { return typeid(e) == typeid(DB2DatabaseDirectoryDoesNotExist); }, "db2 dir");
  expectRaise(OdbcErrorClass::Deadlock, [](const ODBCException& e) { return typeid(e) == typeid(DatabaseDeadlockException); }, "deadlock");
  expectRaise(OdbcErrorClass::Restoring, [](const ODBCException& e) { return typeid(e) == typeid(DatabaseRestoringError); }, "restoring");
  expectRaise(OdbcErrorClass::InvalidObject, [](const ODBCException& e) { return typeid(e) == typeid(InvalidObjectError); }, "invalid");
  expectRaise(OdbcErrorClass::IntegrityConstraint, [](const ODBCException& e) { return typeid(e) == typeid(IntegrityConstraintViolation); }, "integrity");
  expectRaise(OdbcErrorClass::SessionInKillState, [](const ODBCException& e) { return typeid(e) == typeid(SessionInKillStateError); }, "kill");
  // For Other the thrown object must be exactly ODBCException, not any subclass.
  expectRaise(OdbcErrorClass::Other, [](const ODBCException& e) { return typeid(e) == typeid(ODBCException); }, "other");
}

// Each record becomes "message (state: native)". Records are joined by single newlines with none
// after the last. Braces in a message come through unchanged, and an empty list gives an empty
// string.
TEST(OdbcErrorsTest, RecordsFormLinesWithStateAndNativeCode) {
  const std::vector<Record> records = {Rec("08S01", 0, "first"), Rec("01000", -1013, "second {braces}"),
                                       Rec("HY000", 7, "third")};
  EXPECT_EQ(FormatOdbcRecords(records).Str(), "first (08S01: 0)\nsecond {braces} (01000: -1013)\nthird (HY000: 7)");
  EXPECT_EQ(FormatOdbcRecords({}).Str(), "");
}

// Line breaks inside one message are folded so each record keeps a single line. In these cases a
// break after text without a full stop becomes "; ", and one after a full stop becomes a single
// space. Whitespace around a break is dropped, leading, trailing and doubled breaks vanish, and a
// tab inside a line stays.
TEST(OdbcErrorsTest, ADriverMessageBrokenIntoLinesStaysOnTheLineOfItsStateAndCode) {
  const struct {
    const char* message;
    const char* expected;
  } kCases[] = {
      {"connection to server on socket \"/run/x/.s.PGSQL.5432\" failed: No such file or directory\n"
       "\tIs the server running locally and accepting connections on that socket?\n",
       "connection to server on socket \"/run/x/.s.PGSQL.5432\" failed: No such file or directory; Is the server "
       "running locally and accepting connections on that socket? (08001: 101)"},
      {"could not connect.\r\n  Check the host.\r\n", "could not connect. Check the host. (08001: 101)"},
      {"login failed\n\n", "login failed (08001: 101)"},
      {"\nleading break", "leading break (08001: 101)"},
      {"tab\tinside stays", "tab\tinside stays (08001: 101)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    // Every case uses state 08001 and native 101, so each expected text ends in "(08001: 101)".
    EXPECT_EQ(FormatOdbcRecords({Rec("08001", 101, c.message)}).Str(), c.expected);
  }
  // Records still stand one per line.
  EXPECT_EQ(FormatOdbcRecords({Rec("08001", 101, "one\n"), Rec("HY000", 7, "two\n")}).Str(),
            "one (08001: 101)\ntwo (HY000: 7)");
}

// Default-constructed exceptions carry fixed sentences behind "Database Error: ".
// DatabaseDeadlockException given a text uses that text instead, and a bare ODBCException has the
// prefix alone. The two types read through what() give "class " followed by their type name.
TEST(OdbcErrorsTest, FixedMessages) {
  const struct {
    std::string actual;
    std::string expected;
  } kCases[] = {
      {DatabaseNotInitialized().Message().Str(), "Database Error: The database is not initialized."},
      {DatabasePartiallyUpgraded().Message().Str(),
       "Database Error: The database has been partially upgraded and is not in a consistent status."},
      {NoActionSiteFound().Message().Str(), "Database Error: The action site has not been created."},
      {DatabaseDeadlockException().Message().Str(),
       "Database Error: A database transaction encountered a deadlock and has been terminated."},
      {DatabaseDeadlockException(LiteralRange("x")).Message().Str(), "Database Error: x"},
      {SessionInKillStateError().Message().Str(), "Database Error: A database session is in kill state."},
      {NothingReturnedFromQuery().Message().Str(),
       "Database Error: A database query unexpectedly failed to return any results."},
      {UnexpectedResultsException().Message().Str(),
       "Database Error: A database query unexpectedly returned too many results."},
      {ODBCException().Message().Str(), "Database Error: "},
      {InvalidSQLTimeStampError().what(), "class InvalidSQLTimeStampError"},
      {ODBCNestedTransactionFailure().what(), "class ODBCNestedTransactionFailure"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.actual, c.expected);

  // Built from reported major 10, minor 2 and the reported text. The message quotes that text and
  // the required version. The required numbers 11 and 113 come from the class itself, not from the
  // constructor arguments.
  const BadDatabaseVersion bad(10, 2, LiteralRange("Vavevudave 10.2"));
  EXPECT_EQ(bad.Message().Str(),
            "Database Error: The database being connected to has a database version of 'Vavevudave 10.2', and this "
            "application requires a database version of 'Vavevudave 11.113'.");
  EXPECT_EQ(bad.RequiredMajor, 11u);
  EXPECT_EQ(bad.RequiredMinor, 113u);
  EXPECT_EQ(bad.ReportedMinor, 2u);
  // A copy travels to another thread with everything it holds.
  const BadDatabaseVersion copy(bad);
  EXPECT_EQ(copy.ReportedText.Str(), "Vavevudave 10.2");
  // The copy keeps its NonDumpableException base as well as its fields.
  EXPECT_NE(dynamic_cast<const NonDumpableException*>(&copy), nullptr);
}

// With a null handle no diagnostic records can be read, so each code raises a plain ODBCException
// with a fixed text. 2, 99, 100 and -2 are the standard ODBC still-executing, need-data, no-data
// and invalid-handle codes, and 42, none of these, gets the unknown text. Codes 0 and 1, success
// and success with info, raise nothing.
TEST(OdbcErrorsTest, ReturnCodesWithoutDiagnostics) {
  const struct {
    OdbcReturn code;
    const char* message;
  } kCases[] = {
      {2, "Database Error: Still Executing"}, {99, "Database Error: Need Data"},
      {100, "Database Error: No Data"},       {-2, "Database Error: Invalid Handle"},
      {42, "Database Error: Unknown ODBC Error"},
      // An error whose records cannot be read still raises, with the prefix alone.
      {-1, "Database Error: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    try {
      CheckOdbcReturn(c.code, nullptr, kOdbcStatementHandle);
      ADD_FAILURE() << "nothing raised";
    } catch (const ODBCException& e) {
      EXPECT_EQ(typeid(e), typeid(ODBCException));
      EXPECT_EQ(e.Message().Str(), c.message);
    }
  }
  EXPECT_NO_THROW(CheckOdbcReturn(0, nullptr, kOdbcStatementHandle));
  EXPECT_NO_THROW(CheckOdbcReturn(1, nullptr, kOdbcStatementHandle));
}

}  // namespace
