#pragma once

// The database exceptions and the mapping of ODBC results to them. Every ODBC call of the system
// ends in CheckOdbcReturn; a failure becomes one exception whose class says what kind of failure
// it was and whose message carries every diagnostic record of the driver.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Database/Interface/OdbcTypes.h"
#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// Its message is "Database Error: " followed by the text given to it.
class ODBCException : public ExceptionPL {
 public:
  ODBCException() : ODBCException(TextRange()) {}
  explicit ODBCException(TextRange text);
};

// A text parameter longer than its column (names, users, site names): refused before it is bound,
// so nothing is sent that the server would cut or reject half way.
class TextParameterTooLong : public ODBCException {
 public:
  // "A text of {length} characters is longer than its column of {column} characters."
  TextParameterTooLong(std::size_t length, std::size_t column);
};

class DatabaseConnectionError : public ODBCException, public NonDumpableException {
 public:
  using ODBCException::ODBCException;
};
class DatabaseRestoringError : public DatabaseConnectionError {
 public:
  using DatabaseConnectionError::DatabaseConnectionError;
};

// The database reports a schema version other than the one this tool was built for.
class BadDatabaseVersion : public DatabaseConnectionError {
 public:
  // The reported version's numbers and text.
  BadDatabaseVersion(std::uint32_t major, std::uint32_t minor, TextRange text);

  // The required version ("Vavevudave 11.113").
  std::uint32_t RequiredMajor = 0;
  std::uint32_t RequiredMinor = 0;
  AutoUString<UTF8> RequiredText;
  std::uint32_t ReportedMajor = 0;
  std::uint32_t ReportedMinor = 0;
  AutoUString<UTF8> ReportedText;
};

class DatabaseNotInitialized : public DatabaseConnectionError {
 public:
  DatabaseNotInitialized();
};
class DatabasePartiallyUpgraded : public DatabaseConnectionError {
 public:
  DatabasePartiallyUpgraded();
};
class NoActionSiteFound : public DatabaseConnectionError {
 public:
  NoActionSiteFound();
};

class DB2DatabaseDoesNotExist : public ODBCException, public NonDumpableException {
 public:
  using ODBCException::ODBCException;
};
class DB2DatabaseDirectoryDoesNotExist : public ODBCException, public NonDumpableException {
 public:
  using ODBCException::ODBCException;
};
class IntegrityConstraintViolation : public ODBCException, public NonDumpableException {
 public:
  using ODBCException::ODBCException;
};

// An empty text is replaced by a sentence of its own.
class DatabaseDeadlockException : public ODBCException {
 public:
  DatabaseDeadlockException() : DatabaseDeadlockException(TextRange()) {}
  explicit DatabaseDeadlockException(TextRange text);
};
class InvalidObjectError : public ODBCException {
 public:
  using ODBCException::ODBCException;
};
class SessionInKillStateError : public ODBCException {
 public:
  SessionInKillStateError() : SessionInKillStateError(TextRange()) {}
  explicit SessionInKillStateError(TextRange text);
};

class NothingReturnedFromQuery : public ODBCException {
 public:
  NothingReturnedFromQuery();
};
class UnexpectedResultsException : public ODBCException {
 public:
  UnexpectedResultsException();
};

OSTREL_EXCEPTION(InvalidSQLTimeStampError, DebuggableException);
OSTREL_EXCEPTION(ODBCNestedTransactionFailure, DebuggableException);

// What a set of diagnostic records says went wrong; each kind raises its own exception.
enum class OdbcErrorClass {
  Other,
  Connection,
  SessionInKillState,
  IntegrityConstraint,
  DB2DatabaseMissing,
  DB2DatabaseDirectoryMissing,
  Deadlock,
  Restoring,
  InvalidObject,
};

// One diagnostic record as the driver gave it, its texts converted to UTF-8.
struct OdbcDiagnosticRecord {
  std::string state;  // the SQLSTATE, five characters
  std::int32_t nativeError = 0;
  AutoUString<UTF8> message;
};

// The class after one more record: the record's own class when it matches a rule, else `current`.
OdbcErrorClass ClassifyOdbcRecord(const OdbcDiagnosticRecord& record, OdbcErrorClass current);
OdbcErrorClass ClassifyOdbcRecords(const std::vector<OdbcDiagnosticRecord>& records);
// Each record as "{message} ({state}: {error})", the records separated by single line feeds.
AutoUString<UTF8> FormatOdbcRecords(const std::vector<OdbcDiagnosticRecord>& records);
[[noreturn]] void RaiseOdbcError(OdbcErrorClass errorClass, TextRange message);

// Every diagnostic record of a handle, read with the wide functions.
std::vector<OdbcDiagnosticRecord> ReadOdbcDiagnostics(OdbcHandle handle, std::int16_t handleType);

// Passes success, logs warnings and raises a typed exception for anything else.
void CheckOdbcReturn(OdbcReturn returnCode, OdbcHandle handle, std::int16_t handleType);
// Reads the records, logs them at level "debug" and, unless the call succeeded with information,
// raises the exception of their class.
void ClassifyOdbcError(OdbcReturn returnCode, OdbcHandle handle, std::int16_t handleType);
