/*
 * Turns ODBC return codes and diagnostic records into typed exceptions. CheckOdbcReturn passes
 * SQL_SUCCESS and maps the other fixed codes to plain ODBCExceptions. It hands
 * SQL_SUCCESS_WITH_INFO and SQL_ERROR to ClassifyOdbcError, which reads every record of the
 * handle, picks one class from their states, native codes and messages, formats one message and
 * logs it at debug. Warnings stop after logging; errors go to RaiseOdbcError, which throws the
 * exception of that class. Every exception built here gets the "Database Error: " prefix from the
 * ODBCException constructor.
 */
#include "Shared/Database/Interface/OdbcErrors.h"

#include <algorithm>
#include <string>

#include "Shared/Database/Interface/OdbcApi.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "foundation/Version.h"
#include "platform/Logging.h"
#include "text/Transcoders.h"

namespace {

// Every ODBCException adds this prefix, so each derived exception's message starts with it as
// well.
constexpr TextRange kDatabaseErrorPrefix = LiteralRange("Database Error: ");
constexpr TextRange kRequiredDatabaseVersion = LiteralRange("Vavevudave 11.113");
// A record whose message contains this sentence anywhere counts as a connection failure, whatever
// its state.
constexpr TextRange kNetworkErrorSentence = LiteralRange("General network error. Check your network documentation.");
// Room for a record's message, in wide characters (8,192 bytes).
constexpr SQLSMALLINT kDiagnosticMessageRoom = 4096;

AutoUString<UTF8> DatabaseErrorText(TextRange text) {
  AutoUString<UTF8> message(kDatabaseErrorPrefix);
  message.Append(text);
  return message;
}

// A plain case-sensitive substring search.
bool HoldsSentence(TextRange haystack, TextRange needle) {
  return haystack.View().find(needle.View()) != std::string_view::npos;
}

// A driver's message on one line: drivers end theirs with a line break, or break a long one into
// lines ("...failed: No such file or directory\n\tIs the server running...?\n"), which would leave
// the state and code standing alone on a line of their own. Each run of line breaks, with the blanks
// around it, becomes one blank, or "; " where the text before it ends without a stop.
AutoUString<UTF8> OdbcMessageOnOneLine(TextRange message) {
  // A blank is any of space, tab, CR and LF.
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const std::string_view text = message.View();
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Every character but CR and LF is copied as it is, so tabs and runs of spaces inside a line
    // stay.
    if (text[i] != '\r' && text[i] != '\n') {
      out.push_back(text[i++]);
      continue;
    }
    while (!out.empty() && isBlank(out.back())) out.pop_back();
    while (i < text.size() && isBlank(text[i])) ++i;
    // A break at the very start or end adds nothing, so a trailing line feed is simply dropped.
    // Example: "failed: No such file\n\tIs the server running?\n" becomes "failed: No such file;
    // Is the server running?".
    if (out.empty() || i == text.size()) continue;
    const char last = out.back();
    // After ".", "?", "!", ":" or ";" the boundary is already marked, so only a blank goes in.
    out.append(last == '.' || last == '?' || last == '!' || last == ':' || last == ';' ? " " : "; ");
  }
  return AutoUString<UTF8>(StringRange(out));
}

}  // namespace

// Prefixes the text, so an empty text gives just "Database Error: ".
ODBCException::ODBCException(TextRange text) : ExceptionPL(DatabaseErrorText(text)) {}

// The message puts the reported text first and the required text second.
BadDatabaseVersion::BadDatabaseVersion(std::uint32_t major, std::uint32_t minor, TextRange text)
    : DatabaseConnectionError(Format2("The database being connected to has a database version of '{actual}', and this "
                                      "application requires a database version of '{required}'.",
                                      text, kRequiredDatabaseVersion)
                                  .Range_()),
      RequiredText(kRequiredDatabaseVersion),
      ReportedMajor(major),
      ReportedMinor(minor),
      ReportedText(text) {
  bool valid = false;
  // Parses the required text past its leading word and blank. The validity flag is not checked,
  // and any part missing from the result leaves its required number at zero.
  const Version required = Version::Parse(kRequiredDatabaseVersion.Sub(LiteralRange("Vavevudave ").size()), valid);
  RequiredMajor = required.count >= 1 ? required.parts[0] : 0;
  RequiredMinor = required.count >= 2 ? required.parts[1] : 0;
}

DatabaseNotInitialized::DatabaseNotInitialized()
    : DatabaseConnectionError(LiteralRange("The database is not initialized.")) {}
DatabasePartiallyUpgraded::DatabasePartiallyUpgraded()
    : DatabaseConnectionError(
          LiteralRange("The database has been partially upgraded and is not in a consistent status.")) {}
NoActionSiteFound::NoActionSiteFound() : DatabaseConnectionError(LiteralRange("The action site has not been created.")) {}

// The default sentence replaces only an empty text; RaiseOdbcError passes the formatted records,
// which are empty only when there were none.
DatabaseDeadlockException::DatabaseDeadlockException(TextRange text)
    : ODBCException(text.empty()
                        ? LiteralRange("A database transaction encountered a deadlock and has been terminated.")
                        : text) {}
SessionInKillStateError::SessionInKillStateError(TextRange text)
    : ODBCException(text.empty() ? LiteralRange("A database session is in kill state.") : text) {}

TextParameterTooLong::TextParameterTooLong(std::size_t length, std::size_t column)
    : ODBCException(Format2("A text of {length} characters is longer than its column of {column} characters.",
                            FormatUnsigned64(length, 1).Range(), FormatUnsigned64(column, 1).Range())) {}

NothingReturnedFromQuery::NothingReturnedFromQuery()
    : ODBCException(LiteralRange("A database query unexpectedly failed to return any results.")) {}
UnexpectedResultsException::UnexpectedResultsException()
    : ODBCException(LiteralRange("A database query unexpectedly returned too many results.")) {}

// Example: state 08001 with native -1013 is first set to Connection and then to DB2DatabaseMissing
// by a later test. Native -30081, or the network sentence, turns any record into Connection at the
// end.
OdbcErrorClass ClassifyOdbcRecord(const OdbcDiagnosticRecord& record, OdbcErrorClass current) {
  const std::string& state = record.state;
  const std::int32_t native = record.nativeError;
  OdbcErrorClass result = current;
  // Later rules override earlier ones, so the order of these tests matters.
  if (state == "08001" || state == "08S01") result = OdbcErrorClass::Connection;
  if (state == "S1T00") result = OdbcErrorClass::Connection;
  if (state == "S1000" && native == 596) result = OdbcErrorClass::SessionInKillState;
  if (state == "37000" && native == 4060) result = OdbcErrorClass::Connection;
  if ((state == "23000" && native == 2627) || (state == "23505" && native == -803))
    result = OdbcErrorClass::IntegrityConstraint;
  if ((state == "08004" && native == -30061) || (state == "08001" && native == -1013))
    result = OdbcErrorClass::DB2DatabaseMissing;
  if (state == "58031" && native == -1031) result = OdbcErrorClass::DB2DatabaseDirectoryMissing;
  if (state == "01000" && native == 10054) result = OdbcErrorClass::Connection;
  if (state == "40001") result = OdbcErrorClass::Deadlock;
  // Any state beginning with IMC0 is a connection failure.
  if (state.compare(0, 4, "IMC0") == 0) result = OdbcErrorClass::Connection;
  // From here on the native code or the message alone decides, whatever the state.
  if (native == 922) result = OdbcErrorClass::Restoring;
  if (native == 208) result = OdbcErrorClass::InvalidObject;
  if (native == -30081 || native == -1224) result = OdbcErrorClass::Connection;
  if (HoldsSentence(record.message.Range_(), kNetworkErrorSentence)) result = OdbcErrorClass::Connection;
  return result;
}

// Records are taken in order, and a later matching record replaces the class of an earlier one. A
// record matching no rule keeps the class so far, and an empty list gives Other.
OdbcErrorClass ClassifyOdbcRecords(const std::vector<OdbcDiagnosticRecord>& records) {
  OdbcErrorClass result = OdbcErrorClass::Other;
  for (const OdbcDiagnosticRecord& record : records) result = ClassifyOdbcRecord(record, result);
  return result;
}

AutoUString<UTF8> FormatOdbcRecords(const std::vector<OdbcDiagnosticRecord>& records) {
  AutoUString<UTF8> message;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const OdbcDiagnosticRecord& record = records[i];
    // Before each record after the first, a line break is added to the text so far.
    if (i > 0) message = Format1("{msg}{_lf}", message.Range_());
    const auto native = FormatSigned32(record.nativeError, 1);
    const AutoUString<UTF8> text = OdbcMessageOnOneLine(record.message.Range_());
    // Example: message "Login failed." with state 28000 and native 18456 becomes "Login failed.
    // (28000: 18456)".
    message.Append(Format3("{message} ({state}: {error})", text.Range_(), StringRange(record.state),
                           native.Range()));
  }
  return message;
}

// Other, and any value not listed, falls through to a plain ODBCException.
void RaiseOdbcError(OdbcErrorClass errorClass, TextRange message) {
  switch (errorClass) {
    case OdbcErrorClass::Connection:
      throw DatabaseConnectionError(message);
    case OdbcErrorClass::DB2DatabaseMissing:
      throw DB2DatabaseDoesNotExist(message);
    case OdbcErrorClass::DB2DatabaseDirectoryMissing:
      throw DB2DatabaseDirectoryDoesNotExist(message);
    case OdbcErrorClass::Deadlock:
      throw DatabaseDeadlockException(message);
    case OdbcErrorClass::Restoring:
      throw DatabaseRestoringError(message);
    case OdbcErrorClass::InvalidObject:
      throw InvalidObjectError(message);
    case OdbcErrorClass::IntegrityConstraint:
      throw IntegrityConstraintViolation(message);
    case OdbcErrorClass::SessionInKillState:
      throw SessionInKillStateError(message);
    case OdbcErrorClass::Other:
      break;
  }
  throw ODBCException(message);
}

std::vector<OdbcDiagnosticRecord> ReadOdbcDiagnostics(OdbcHandle handle, std::int16_t handleType) {
  std::vector<OdbcDiagnosticRecord> records;
  // Without a handle there is nothing to ask, so the result is empty.
  if (handle == nullptr || handleType == kOdbcNoHandle) return records;
  std::vector<SQLWCHAR> text(kDiagnosticMessageRoom);
  for (SQLSMALLINT number = 1;; ++number) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetDiagRecW(handleType, handle, number, state, &native, text.data(),
                                        kDiagnosticMessageRoom, &length);
    // A failing read ends the walk like the end of the records.
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    // A record without a state is treated as the end of the records.
    if (state[0] == 0) break;
    OdbcDiagnosticRecord record;
    // At most five state characters are kept; any beyond ASCII becomes "?", so the state compares
    // as plain text.
    for (int i = 0; i < 5 && state[i] != 0; ++i) record.state.push_back(static_cast<char>(state[i] < 0x80 ? state[i] : '?'));
    record.nativeError = native;
    // The message ends at its first NUL, or at the end of the buffer when the driver cut it.
    const auto* begin = reinterpret_cast<const char16_t*>(text.data());
    // length counts wide characters and may exceed the room when the driver cut the message, so it
    // is capped at the buffer less its terminator; a negative length gives an empty message.
    std::size_t units = length < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), text.size() - 1);
    for (std::size_t i = 0; i < units; ++i) {
      if (begin[i] == 0) {
        units = i;
        break;
      }
    }
    // Diagnostics are read to explain a failure: a malformed message must not hide it.
    record.message = WideToUtf8(TextRange16(begin, units));
    records.push_back(std::move(record));
  }
  return records;
}

void ClassifyOdbcError(OdbcReturn returnCode, OdbcHandle handle, std::int16_t handleType) {
  const std::vector<OdbcDiagnosticRecord> records = ReadOdbcDiagnostics(handle, handleType);
  const OdbcErrorClass errorClass = ClassifyOdbcRecords(records);
  const AutoUString<UTF8> message = FormatOdbcRecords(records);
  // The records are classified and formatted before the level check, since the exception needs the
  // message anyway.
  if (IsLogLevelEnabled(LiteralRange("debug"))) {
    LogStatement statement(LiteralRange("debug"));
    if (returnCode == SQL_SUCCESS_WITH_INFO) statement << LiteralRange("Successful ODBC call returned:\n");
    statement << message.Range_();
  }
  // Success with information never throws, whatever its records say.
  if (returnCode == SQL_SUCCESS_WITH_INFO) return;
  RaiseOdbcError(errorClass, message.Range_());
}

// SQL_SUCCESS_WITH_INFO returns normally once ClassifyOdbcError has logged; SQL_ERROR never
// returns, because ClassifyOdbcError raises for it.
void CheckOdbcReturn(OdbcReturn returnCode, OdbcHandle handle, std::int16_t handleType) {
  switch (returnCode) {
    case SQL_SUCCESS:
      return;
    case SQL_SUCCESS_WITH_INFO:
    case SQL_ERROR:
      ClassifyOdbcError(returnCode, handle, handleType);
      return;
    case SQL_STILL_EXECUTING:
      // These codes are not read for diagnostics; each raises a plain ODBCException with a fixed
      // text.
      throw ODBCException(LiteralRange("Still Executing"));
    case SQL_NEED_DATA:
      throw ODBCException(LiteralRange("Need Data"));
    case SQL_NO_DATA:
      throw ODBCException(LiteralRange("No Data"));
    case SQL_INVALID_HANDLE:
      throw ODBCException(LiteralRange("Invalid Handle"));
    default:
      throw ODBCException(LiteralRange("Unknown ODBC Error"));
  }
}
