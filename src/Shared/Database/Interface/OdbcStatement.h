#pragma once

// Statements on an open connection: execution with the SQL logged first, fetching, columns of any
// length, timestamps and wide-text parameters.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Shared/Database/Interface/OdbcTypes.h"
#include "foundation/DateTime.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DatabaseConnection;
struct tagTIMESTAMP_STRUCT;

// One ODBC statement handle. Copies share the handle; the last holder frees it. A statement
// belongs to one connection and is used by one thread.
class OdbcStatement {
 public:
  explicit OdbcStatement(DatabaseConnection& connection);
  OdbcStatement(const OdbcStatement& other) noexcept;
  OdbcStatement& operator=(const OdbcStatement& other) noexcept;
  ~OdbcStatement();

  OdbcHandle Handle() const { return handle_; }

  // Logs the text at level "database", converts it strictly to UTF-16 and runs it. False when the
  // statement gave no data (an update that changed no row), which is no error.
  bool ExecDirect(TextRange sql);
  // The same for a text in the system's ANSI code page.
  void ExecDirectText(const std::string& sql);
  void Prepare(TextRange sql);
  // Runs the prepared text; no data is no error.
  void Execute();
  // False after the last row.
  bool Fetch();
  std::int64_t RowCount();
  void CloseCursor();
  void UnbindColumns();
  void ResetParameters();
  // Passes the result of an ODBC call on this statement to CheckOdbcReturn.
  void Check(OdbcReturn returnCode);

  // Columns of unbounded length, read after the bound ones in increasing column order. NULL reads
  // as empty.
  AutoUString<UTF8> GetText(std::uint16_t column);
  AutoUString<UTF8> GetBytes(std::uint16_t column);
  // A column a server may keep as text or as bytes: text as UTF-8, bytes as they are stored (a
  // text read of a binary column would give their hexadecimal digits).
  AutoUString<UTF8> GetTextOrBytes(std::uint16_t column);
  // The raw wide text; false for NULL.
  bool GetWideText(std::uint16_t column, AutoUString<UTF16>& text);

 private:
  void Release() noexcept;

  // The shared count of holders, made when the first copy is; null while one holder owns the handle.
  mutable std::uint32_t* useCount_ = nullptr;
  OdbcHandle handle_ = nullptr;
};

// A wide-text result column of at most N characters, bound to a buffer of 2N + 2 bytes.
class WideColumnBase {
 public:
  // NULL reads as empty; a value longer than the buffer is cut to the buffer's N characters.
  AutoUString<UTF8> Text() const;
  bool IsNull() const;
  // Whether the value was longer than the buffer, so Text() is only its beginning.
  bool IsCut() const;

 protected:
  WideColumnBase(char16_t* buffer, std::size_t characters) : buffer_(buffer), characters_(characters) {}
  void BindTo(OdbcStatement& statement, std::uint16_t column);

 private:
  char16_t* buffer_;
  std::size_t characters_;
  OdbcLength indicator_ = 0;
};

template <std::size_t N>
class WideColumn : public WideColumnBase {
 public:
  WideColumn() : WideColumnBase(storage_, N) {}
  WideColumn(const WideColumn&) = delete;
  WideColumn& operator=(const WideColumn&) = delete;
  // The column stays bound to this object: it must outlive the last fetch.
  void Bind(OdbcStatement& statement, std::uint16_t column) { BindTo(statement, column); }

 private:
  char16_t storage_[N + 1] = {};
};

// The UTF-8 text of a bound wide buffer of `characters` characters plus terminator, given its
// length indicator: empty for NULL, the byte count made even, never more than the buffer holds (a
// surrogate half left at the end of a cut value is dropped).
AutoUString<UTF8> BoundWideText(const char16_t* buffer, std::size_t characters, OdbcLength indicator);

DateTime TimestampToDateTime(const tagTIMESTAMP_STRUCT& timestamp);
// Raises InvalidSQLTimeStampError unless the value is valid and its year lies in 1815 to 9999.
void DateTimeToTimestamp(const DateTime& value, tagTIMESTAMP_STRUCT& timestamp);

// A wide-text input parameter of any length. It must outlive the execution it is bound to.
class LongTextParameter {
 public:
  void Bind(OdbcStatement& statement, std::uint16_t number, TextRange text);

 private:
  OdbcLength indicator_ = 0;
  AutoUString<UTF16> value_;
};

// A NULL wide-text input parameter.
class NullTextParameter {
 public:
  void Bind(OdbcStatement& statement, std::uint16_t number);

 private:
  OdbcLength indicator_ = -1;
  char16_t* buffer_ = nullptr;
};

// Binds a wide input parameter through OdbcStatement::Check.
void BindWideParameter(OdbcStatement& statement, std::uint16_t number, std::int16_t sqlType, std::size_t columnSize,
                       char16_t* buffer, OdbcLength bufferBytes, OdbcLength* indicator);
// The wide-varchar SQL type, for SQLBindCharParameter.
std::int16_t WideVarcharSqlType();

// A wide-text input parameter of a column of N characters, bound to its own buffer of 2N + 2
// bytes. It must outlive the execution it is bound to.
template <std::size_t N>
class SQLBindCharParameter {
 public:
  // A text longer than N characters raises ODBCException: it would not fit the column.
  void Bind(OdbcStatement& statement, std::uint16_t number, TextRange text, bool emptyIsNull);

 private:
  OdbcLength indicator_ = 0;
  char16_t buffer_[N + 1] = {};
};

// Copies a UTF-8 text as UTF-16 into a buffer of `characters` + 1 units and gives its byte length;
// raises ODBCException when it does not fit.
OdbcLength CopyWideParameterText(TextRange text, char16_t* buffer, std::size_t characters);
// The NULL-data indicator.
OdbcLength NullDataIndicator();

template <std::size_t N>
void SQLBindCharParameter<N>::Bind(OdbcStatement& statement, std::uint16_t number, TextRange text, bool emptyIsNull) {
  indicator_ = CopyWideParameterText(text, buffer_, N);
  if (emptyIsNull && text.empty()) indicator_ = NullDataIndicator();
  BindWideParameter(statement, number, WideVarcharSqlType(), N, buffer_, static_cast<OdbcLength>(2 * N + 2),
                    &indicator_);
}
