/*
 * Wraps one ODBC statement handle: SQL text is logged, turned into NUL-terminated UTF-16 and run,
 * and results come back either through columns bound to fixed buffers or through SQLGetData reads
 * that grow a vector until the whole value has arrived. Copies of OdbcStatement share the handle
 * through a count made on the first copy, and Release frees the handle only when the last holder
 * lets go. Results of ODBC calls on the statement go through Check, which hands them to
 * CheckOdbcReturn with the statement handle. The parameter helpers copy or transcode text into
 * buffers that the driver reads at execution, so those buffers must stay in place until then.
 */
#include "Shared/Database/Interface/OdbcStatement.h"

#include <cstring>
#include <vector>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "platform/Logging.h"
#include "text/Transcoders.h"

namespace {

// The growing reader's first buffer, in units of its C type.
constexpr std::size_t kFirstReadUnits = 1024;

// Tests the level first, so no log statement is built when "database" logging is off.
void LogSqlText(TextRange sql) {
  if (!IsLogLevelEnabled(LiteralRange("database"))) return;
  LogStatement statement(LiteralRange("database"));
  statement << sql;
}

// The terminator lets the callers pass SQL_NTS instead of a length.
AutoUString<UTF16> TerminatedWide(TextRange sql) {
  AutoUString<UTF16> wide = TranscodeU8ToU16(sql);
  wide.Append(u'\0');
  return wide;
}

// Reads a column of any length with SQLGetData into `buffer`, growing it until the driver has
// given the whole value. Character data end in a NUL the driver writes into the last unit, which
// the next part overwrites. Gives false for NULL.
template <class Unit>
bool ReadGrowingColumn(OdbcStatement& statement, std::uint16_t column, SQLSMALLINT cType, std::vector<Unit>& buffer) {
  // Only the binary reader uses char units; binary data get no terminator, so the next part starts
  // right at the end of the filled buffer.
  constexpr bool kCharacterData = !std::is_same_v<Unit, char>;
  constexpr std::size_t kTerminatorUnits = kCharacterData ? 1 : 0;
  buffer.assign(kFirstReadUnits, Unit());
  std::size_t read = 0;
  bool truncatedBefore = false;
  for (;;) {
    const std::size_t room = buffer.size() - read;
    SQLLEN indicator = 0;
    const SQLRETURN rc = SQLGetData(statement.Handle(), column, cType, buffer.data() + read,
                                    static_cast<SQLLEN>(room * sizeof(Unit)), &indicator);
    if ((rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) && indicator == SQL_NULL_DATA) {
      buffer.clear();
      return false;
    }
    // SQL_NO_TOTAL or a negative indicator leaves the remaining length unknown, so rest stays 0.
    const bool knownLength = indicator != SQL_NO_TOTAL && indicator >= 0;
    const std::size_t rest = knownLength ? static_cast<std::size_t>(indicator) / sizeof(Unit) : 0;
    // A warning other than truncation leaves a value that fits: it is complete too.
    if (rc == SQL_SUCCESS || (rc == SQL_SUCCESS_WITH_INFO && knownLength && rest + kTerminatorUnits <= room)) {
      buffer.resize(read + rest);
      return true;
    }
    if (rc != SQL_SUCCESS_WITH_INFO) {
      statement.Check(rc);
      throw ODBCException(LiteralRange("Unknown ODBC Error"));  // Check raises for every such result
    }
    const std::size_t size = buffer.size();
    // The first truncation reports the total length, so the buffer is sized to fit it at once;
    // later truncations double it. Example: a 3000-character wide value first fills 1023 units
    // plus NUL and reports 6000 bytes, so rest is 3000, newSize is 3001 and read becomes 1023; the
    // next call has 1978 units of room, gets the other 1977 characters and their NUL with
    // SQL_SUCCESS, and the buffer is cut to 3000.
    const std::size_t newSize = !truncatedBefore && knownLength ? read + rest + 1 : 2 * size;
    // Everything before the terminator unit is kept; for binary data the whole buffer is kept.
    read = size - kTerminatorUnits;
    truncatedBefore = true;
    // At least two units of room stay free, so a wide read always has space for one character and
    // its NUL.
    buffer.resize(std::max(newSize, read + 2), Unit());
  }
}

}  // namespace

// Allocates the statement on the connection; a failure is checked against the connection handle
// because no statement handle exists yet.
OdbcStatement::OdbcStatement(DatabaseConnection& connection) {
  SQLHSTMT handle = nullptr;
  CheckOdbcReturn(SQLAllocHandle(SQL_HANDLE_STMT, connection.Handle(), &handle), connection.Handle(),
                  kOdbcConnectionHandle);
  handle_ = handle;
}

OdbcStatement::OdbcStatement(const OdbcStatement& other) noexcept : handle_(other.handle_) {
  // The count is made on the first copy, starting at 1 for the original holder, which the
  // increment below raises to 2.
  if (other.useCount_ == nullptr) other.useCount_ = new std::uint32_t(1);
  useCount_ = other.useCount_;
  ++*useCount_;
}

OdbcStatement& OdbcStatement::operator=(const OdbcStatement& other) noexcept {
  // Objects already sharing a handle, self-assignment included, are left as they are, so the count
  // is not touched.
  if (this == &other || handle_ == other.handle_) return *this;
  // Drops this object's previous handle or share before taking the other's.
  Release();
  if (other.useCount_ == nullptr) other.useCount_ = new std::uint32_t(1);
  useCount_ = other.useCount_;
  ++*useCount_;
  handle_ = other.handle_;
  return *this;
}

OdbcStatement::~OdbcStatement() { Release(); }

void OdbcStatement::Release() noexcept {
  if (useCount_ != nullptr) {
    // Other holders remain, so this object only detaches. Example: after A is copied to B the
    // count is 2; B's release makes it 1 and leaves the handle, A's release makes it 0 and frees
    // it.
    if (--*useCount_ > 0) {
      useCount_ = nullptr;
      handle_ = nullptr;
      return;
    }
    delete useCount_;
    useCount_ = nullptr;
  }
  if (handle_ != nullptr) SQLFreeHandle(SQL_HANDLE_STMT, handle_);
  handle_ = nullptr;
}

void OdbcStatement::Check(OdbcReturn returnCode) { CheckOdbcReturn(returnCode, handle_, kOdbcStatementHandle); }

bool OdbcStatement::ExecDirect(TextRange sql) {
  LogSqlText(sql);
  AutoUString<UTF16> wide = TerminatedWide(sql);
  const SQLRETURN rc = SQLExecDirectW(handle_, reinterpret_cast<SQLWCHAR*>(wide.Start()), SQL_NTS);
  if (rc == SQL_NO_DATA) return false;
  Check(rc);
  return true;
}

void OdbcStatement::ExecDirectText(const std::string& sql) {
  LogSqlText(StringRange(sql));
  // Converts from the system ANSI code page rather than from UTF-8, and appends the terminator
  // itself for SQL_NTS.
  AutoUString<UTF16> wide = AnsiToWide(StringRange(sql));
  wide.Append(u'\0');
  const SQLRETURN rc = SQLExecDirectW(handle_, reinterpret_cast<SQLWCHAR*>(wide.Start()), SQL_NTS);
  if (rc == SQL_NO_DATA) return;
  Check(rc);
}

void OdbcStatement::Prepare(TextRange sql) {
  LogSqlText(sql);
  AutoUString<UTF16> wide = TerminatedWide(sql);
  Check(SQLPrepareW(handle_, reinterpret_cast<SQLWCHAR*>(wide.Start()), SQL_NTS));
}

void OdbcStatement::Execute() {
  const SQLRETURN rc = SQLExecute(handle_);
  if (rc == SQL_NO_DATA) return;
  Check(rc);
}

bool OdbcStatement::Fetch() {
  const SQLRETURN rc = SQLFetch(handle_);
  if (rc == SQL_NO_DATA) return false;
  Check(rc);
  return true;
}

std::int64_t OdbcStatement::RowCount() {
  SQLLEN count = 0;
  Check(SQLRowCount(handle_, &count));
  return count;
}

// SQL_CLOSE ends the open cursor but keeps the handle, its bound columns and parameters, so the
// statement can run again.
void OdbcStatement::CloseCursor() { Check(SQLFreeStmt(handle_, SQL_CLOSE)); }
void OdbcStatement::UnbindColumns() { Check(SQLFreeStmt(handle_, SQL_UNBIND)); }
void OdbcStatement::ResetParameters() { Check(SQLFreeStmt(handle_, SQL_RESET_PARAMS)); }

bool OdbcStatement::GetWideText(std::uint16_t column, AutoUString<UTF16>& text) {
  std::vector<char16_t> buffer;
  const bool present = ReadGrowingColumn(*this, column, SQL_C_WCHAR, buffer);
  // A NULL column leaves the buffer empty, so text is assigned empty and only the return value
  // tells NULL from an empty value.
  text.Assign(TextRange16(buffer.data(), buffer.size()));
  return present;
}

AutoUString<UTF8> OdbcStatement::GetText(std::uint16_t column) {
  std::vector<char16_t> buffer;
  if (!ReadGrowingColumn(*this, column, SQL_C_WCHAR, buffer)) return AutoUString<UTF8>();
  return TranscodeU16ToU8(TextRange16(buffer.data(), buffer.size()));
}

AutoUString<UTF8> OdbcStatement::GetBytes(std::uint16_t column) {
  std::vector<char> buffer;
  if (!ReadGrowingColumn(*this, column, SQL_C_BINARY, buffer)) return AutoUString<UTF8>();
  return AutoUString<UTF8>(TextRange(buffer.data(), buffer.size()));
}

AutoUString<UTF8> OdbcStatement::GetTextOrBytes(std::uint16_t column) {
  SQLLEN type = 0;
  // Asks the driver for the column's concise SQL type, which comes back through the numeric
  // attribute pointer.
  Check(SQLColAttribute(handle_, column, SQL_DESC_CONCISE_TYPE, nullptr, 0, nullptr, &type));
  const bool binary = type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
  return binary ? GetBytes(column) : GetText(column);
}

AutoUString<UTF8> BoundWideText(const char16_t* buffer, std::size_t characters, OdbcLength indicator) {
  if (indicator == SQL_NULL_DATA) return AutoUString<UTF8>();
  std::size_t units = characters;
  if (indicator != SQL_NO_TOTAL && indicator >= 0) {
    // The byte count is made even and halved into units, then capped at the buffer: an indicator
    // of 9 bytes gives 4 units.
    units = std::min(characters, static_cast<std::size_t>(indicator & ~OdbcLength(1)) / 2);
  }
  // A value cut to the buffer may end inside a surrogate pair: the half character goes.
  const bool clamped = indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) / 2 > characters;
  // Example: with 5 characters and an indicator of 20 bytes the value was clamped to 5 units; if
  // the fifth unit is a high surrogate it is dropped and 4 units are transcoded.
  if (clamped && units > 0 && buffer[units - 1] >= 0xD800 && buffer[units - 1] <= 0xDBFF) --units;
  return TranscodeU16ToU8(TextRange16(buffer, units));
}

void WideColumnBase::BindTo(OdbcStatement& statement, std::uint16_t column) {
  // The buffer length counts one unit beyond the characters for the driver's NUL, and the driver
  // writes indicator_ at each fetch, which Text, IsNull and IsCut then read.
  statement.Check(SQLBindCol(statement.Handle(), column, SQL_C_WCHAR, buffer_,
                             static_cast<SQLLEN>((characters_ + 1) * sizeof(char16_t)), &indicator_));
}

AutoUString<UTF8> WideColumnBase::Text() const { return BoundWideText(buffer_, characters_, indicator_); }
bool WideColumnBase::IsNull() const { return indicator_ == SQL_NULL_DATA; }
bool WideColumnBase::IsCut() const {
  // A byte length above twice the character count means the driver cut the value; SQL_NO_TOTAL
  // counts as cut because the length is unknown.
  return indicator_ == SQL_NO_TOTAL || (indicator_ >= 0 && static_cast<std::size_t>(indicator_) / 2 > characters_);
}

DateTime TimestampToDateTime(const tagTIMESTAMP_STRUCT& timestamp) {
  // The fraction is dropped and the result gets a default TimeZoneOffset.
  return DateTime(Date(static_cast<std::uint32_t>(timestamp.year), timestamp.month, static_cast<std::uint8_t>(timestamp.day)),
                  TimeOfDay(static_cast<std::uint8_t>(timestamp.hour), static_cast<std::uint8_t>(timestamp.minute),
                            static_cast<std::uint8_t>(timestamp.second)),
                  TimeZoneOffset());
}

void DateTimeToTimestamp(const DateTime& value, tagTIMESTAMP_STRUCT& timestamp) {
  // Nothing is written to timestamp when any of these checks fails.
  if (!value.IsValid() || value.date.year < 1815 || value.date.year > 9999 || value.date.month > 12 ||
      value.date.day >= 32) {
    throw InvalidSQLTimeStampError();
  }
  timestamp.year = static_cast<SQLSMALLINT>(value.date.year);
  timestamp.month = static_cast<SQLUSMALLINT>(value.date.month);
  timestamp.day = value.date.day;
  timestamp.hour = value.time.hour;
  timestamp.minute = value.time.minute;
  timestamp.second = value.time.second;
  timestamp.fraction = 0;
}

void BindWideParameter(OdbcStatement& statement, std::uint16_t number, std::int16_t sqlType, std::size_t columnSize,
                       char16_t* buffer, OdbcLength bufferBytes, OdbcLength* indicator) {
  // Decimal digits are 0; the driver reads the buffer and the indicator at execution, so both must
  // stay valid until then.
  statement.Check(SQLBindParameter(statement.Handle(), number, SQL_PARAM_INPUT, SQL_C_WCHAR, sqlType, columnSize, 0,
                                   buffer, bufferBytes, indicator));
}

std::int16_t WideVarcharSqlType() { return SQL_WVARCHAR; }
OdbcLength NullDataIndicator() { return SQL_NULL_DATA; }

OdbcLength CopyWideParameterText(TextRange text, char16_t* buffer, std::size_t characters) {
  const AutoUString<UTF16> wide = TranscodeU8ToU16(text);
  if (wide.Length() > characters) throw TextParameterTooLong(wide.Length(), characters);
  if (wide.Length()) std::memcpy(buffer, wide.Start(), wide.Length() * sizeof(char16_t));
  // The terminator goes into the extra unit, at most at index characters. The returned byte length
  // leaves it out: "héllo" gives 5 units and 10 bytes.
  buffer[wide.Length()] = 0;
  return static_cast<OdbcLength>(wide.Length() * sizeof(char16_t));
}

void LongTextParameter::Bind(OdbcStatement& statement, std::uint16_t number, TextRange text) {
  value_ = TranscodeU8ToU16(text);
  // The length is taken before the terminator is appended, so it counts only the text's bytes.
  indicator_ = static_cast<OdbcLength>(value_.Length() * sizeof(char16_t));
  // An empty text still binds a pointer to an empty string, never a null one.
  value_.Append(u'\0');
  // Column size and buffer length are 0; the driver takes the byte length from indicator_.
  BindWideParameter(statement, number, SQL_WLONGVARCHAR, 0, value_.Start(), 0, &indicator_);
}

void NullTextParameter::Bind(OdbcStatement& statement, std::uint16_t number) {
  indicator_ = SQL_NULL_DATA;
  // buffer_ is null; with the NULL indicator the driver reads no data from it.
  BindWideParameter(statement, number, SQL_WLONGVARCHAR, 0, buffer_, 0, &indicator_);
}
