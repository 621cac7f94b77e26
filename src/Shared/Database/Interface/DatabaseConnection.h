#pragma once

// One open ODBC connection to the management server's database, the parameters it is opened
// with and the data source facts they come from.

#include <cstdint>

#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Interface/OdbcTypes.h"
#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// The SQL dialect of a connection.
enum class DatabaseKind : std::uint8_t { SQLServer = 0, DB2 = 1 };

// A connection-string value the quoting cannot carry: a NUL anywhere, or ";", "{" or "}" in a DB2
// value, which stands bare. Raised before anything reaches the driver; the message names the field,
// never the value.
class ConnectionStringValueError : public ODBCException {
 public:
  using ODBCException::ODBCException;
};

struct ConnectionParameters {
  AutoUString<UTF8> Server;
  AutoUString<UTF8> DSNDatabase;
  AutoUString<UTF8> Database;
  AutoUString<UTF8> DSN;
  AutoUString<UTF8> User;
  // Always in the protected form of the stored-password protection; revealed only while the
  // connection string is built.
  AutoUString<UTF8> Password;
  AutoUString<UTF8> Port;
  AutoUString<UTF8> Instance;
  AutoUString<UTF8> Driver;
  AutoUString<UTF8> ExtraAttributes;
  DatabaseKind Kind = DatabaseKind::SQLServer;
  bool IsLocalServer = false;
  bool UseDSN = false;

  // The parameters of a connection through a registered data source.
  static ConnectionParameters FromDSN(TextRange dsn, TextRange user, TextRange password);

  // Stores an empty or already protected text as it is, any other text protected.
  void SetPassword(TextRange password);
  // Braces for SQL Server (each "}" inside doubled), the value bare for DB2. `field` names the
  // value in the error raised for one the string cannot carry.
  AutoUString<UTF8> QuoteValue(TextRange value, const char* field = "value") const;
  // The caller wipes the result after use (WipeText): it holds the password in the clear.
  AutoUString<UTF8> BuildConnectionString() const;
};

// The string value `name` of a data source in the ODBC configuration (odbc.ini, where the driver
// manager finds it), cut at its first NUL; the default when the source or the value is missing.
AutoUString<UTF8> ReadDataSourceValue(TextRange dsn, TextRange name, TextRange defaultValue);
// True when the data source's driver names DB2 or its vendor. A "Driver" value that is a library
// path is looked up among the installed drivers (odbcinst.ini), and the driver's name decides.
bool IsDB2DataSource(TextRange dsn);
// "." "127.0.0.1" "(local)" "localhost", after the instance, port and ":" parts are cut off.
bool IsLocalServerName(TextRange server);
// "Remote " when the UseRemoteDB setting is exactly "1", else "Local ".
TextRange ServerLocationWord(TextRange useRemoteDb);

// Overwrites a text that held a secret before its memory is given back.
void WipeText(AutoUString<UTF8>& text) noexcept;
void WipeText(AutoUString<UTF16>& text) noexcept;

class DatabaseConnection {
 public:
  // Opens the connection; raises the database exceptions (DatabaseConnectionError when the server
  // cannot be reached).
  explicit DatabaseConnection(const ConnectionParameters& parameters);
  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;
  ~DatabaseConnection();

  DatabaseKind Kind() const { return parameters_.Kind; }
  OdbcHandle Handle() const { return connection_; }
  const ConnectionParameters& Parameters() const { return parameters_; }

  // SQLDisconnect and frees the connection handle; nothing when it is gone already. The
  // connection's entry in the transaction table goes with it.
  void Disconnect() noexcept;
  void FreeConnectionHandle() noexcept;

  // "Local " or "Remote ", "SQL Server " or "DB2 ", then the server's version when it reports one.
  AutoUString<UTF8> GetServerDescription();

 private:
  void Open();

  ConnectionParameters parameters_;
  OdbcHandle environment_ = nullptr;
  OdbcHandle connection_ = nullptr;
};
