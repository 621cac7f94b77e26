/*
 * Builds ODBC connection strings from connection parameters and opens one ODBC connection with
 * them. Parameters come either from a caller or, through FromDSN, from a data source's entries in
 * odbc.ini. The data source's driver, looked up in odbcinst.ini when it is a library path, decides
 * between the SQL Server and DB2 dialects. BuildConnectionString reveals the stored password only
 * while writing it into one pre-sized buffer. Open converts that string to UTF-16, connects, and
 * wipes every copy whether it returns or throws. Every ODBC result goes through CheckOdbcReturn,
 * and the destructor releases the connection handle before the environment handle.
 */
#include "Shared/Database/Interface/DatabaseConnection.h"

#include <odbcinst.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Interface/OdbcTransaction.h"
#include "platform/NamedSettings.h"
#include "platform/PasswordProtection.h"
#include "text/Transcoders.h"

namespace {

// Given by bare name, the way the driver manager's profile functions take them.
constexpr char kOdbcIni[] = "odbc.ini";
constexpr char kOdbcInstIni[] = "odbcinst.ini";
// Room for one configuration value, and for the list of installed drivers.
constexpr int kProfileValueRoom = 4096;
// Must hold the NUL-separated list of every section name in odbcinst.ini that DriverNameOfLibrary
// walks; a longer list is cut at this size.
constexpr int kProfileListRoom = 65536;
// The login time-out, held in microseconds and given to the driver in seconds.
constexpr std::uint64_t kLoginTimeoutMicroseconds = 15000000;
// The driver's completed connection string is not used; it is read into this many characters.
constexpr SQLSMALLINT kCompletedStringRoom = 4096;
// Used when neither the parameters nor the enterprise_setup entry of the "ODBC Data Sources"
// section of odbc.ini names a SQL Server driver.
constexpr char kDefaultSqlServerDriver[] = "ODBC Driver 18 for SQL Server";

// Returns the profile text, or an empty string when the call copies nothing (an empty value, a
// missing value with an empty default, or a failure). The buffer is one char longer than the room
// offered and starts zeroed, so it always ends in a NUL. The count is clamped to the room so the
// string never reads past what was offered.
std::string ProfileString(const char* section, const char* key, const char* defaultValue, const char* file, int room) {
  std::vector<char> buffer(static_cast<std::size_t>(room) + 1, '\0');
  const int got = SQLGetPrivateProfileString(section, key, defaultValue, buffer.data(), room, file);
  if (got <= 0) return std::string();
  // With a section or key missing the result lists names, each ended by a NUL.
  return std::string(buffer.data(), std::min(static_cast<std::size_t>(got), static_cast<std::size_t>(room)));
}

// True when any one of `characters` occurs in the text; used with ";{}" for DB2 values, which
// carry no quoting.
bool HoldsAny(TextRange text, std::string_view characters) {
  return text.View().find_first_of(characters) != std::string_view::npos;
}

// The wide string reaches the driver with SQL_NTS, so an embedded NUL would end it early; every
// value holding one is refused.
bool HoldsNul(TextRange text) { return text.View().find('\0') != std::string_view::npos; }

// Always throws; the message quotes only `field`, so a rejected password never appears in the
// exception text.
[[noreturn]] void RaiseValueError(const char* field) {
  AutoUString<UTF8> message(LiteralRange("The connection setting "));
  message.Append(CStringRange(field));
  message.Append(LiteralRange(" holds a character that an ODBC connection string cannot carry."));
  throw ConnectionStringValueError(message.Range_());
}

// The driver name of the value that a DSN's "Driver" entry holds: the entry itself when it names an
// installed driver, or the name of the installed driver whose library it is.
std::string DriverNameOfLibrary(const std::string& library) {
  // With section and key both null the call lists every section name, each ended by a NUL, for
  // example "ODBC\0DB2\0".
  const std::string sections = ProfileString(nullptr, nullptr, "", kOdbcInstIni, kProfileListRoom);
  for (std::size_t start = 0; start < sections.size();) {
    // A list cut off by the room has no NUL after its last name; min makes that name run to the
    // end of the text instead of using npos.
    const std::size_t end = std::min(sections.find('\0', start), sections.size());
    const std::string section = sections.substr(start, end - start);
    start = end + 1;
    // An empty name comes from the doubled NUL at the list's end; the "ODBC" section is never
    // compared as a driver.
    if (section.empty() || section == "ODBC") continue;
    // Returns the first section whose "Driver" entry equals the library path byte for byte; no
    // path is normalised, so a link or a relative spelling of the same file does not match.
    if (ProfileString(section.c_str(), "Driver", "", kOdbcInstIni, kProfileValueRoom) == library) return section;
  }
  // Empty when no installed driver has this library; IsDB2DataSource then keeps the path itself.
  return std::string();
}

// Quotes through QuoteValue, so Kind decides between braces and a bare value; the temporary quoted
// copy is wiped because it may hold the password.
void AppendQuoted(AutoUString<UTF8>& out, const ConnectionParameters& p, TextRange value, const char* field) {
  AutoUString<UTF8> quoted = p.QuoteValue(value, field);
  out.Append(quoted.Range_());
  WipeText(quoted);
}

// Writes the value unquoted after the same checks that QuoteValue makes: a NUL always fails, and
// for DB2 so do ";", "{" and "}".
void AppendBare(AutoUString<UTF8>& out, const ConnectionParameters& p, TextRange value, const char* field) {
  if (HoldsNul(value) || (p.Kind == DatabaseKind::DB2 && HoldsAny(value, ";{}"))) RaiseValueError(field);
  out.Append(value);
}

}  // namespace

// Zeroes the whole reserved buffer and not only the current length, so bytes left from earlier,
// longer contents go too. explicit_bzero is not dropped as a dead store the way a plain memset
// before release can be. Clear then leaves an empty text.
void WipeText(AutoUString<UTF8>& text) noexcept {
  if (text.Capacity()) explicit_bzero(text.Start(), text.Capacity());
  text.Clear();
}

void WipeText(AutoUString<UTF16>& text) noexcept {
  // Capacity counts UTF-16 units here, so it is scaled to bytes.
  if (text.Capacity()) explicit_bzero(text.Start(), text.Capacity() * sizeof(char16_t));
  text.Clear();
}

AutoUString<UTF8> ReadDataSourceValue(TextRange dsn, TextRange name, TextRange defaultValue) {
  // A name that is empty or holds a NUL cannot form a profile section or key, so the default is
  // returned without reading the file.
  if (dsn.empty() || name.empty() || HoldsNul(dsn) || HoldsNul(name)) return AutoUString<UTF8>(defaultValue);
  const std::string section(dsn.View());
  const std::string key(name.View());
  // A marker no real value holds tells a missing value from an empty one.
  static constexpr char kMissing[] = "\x01missing\x01";
  std::string value = ProfileString(section.c_str(), key.c_str(), kMissing, kOdbcIni, kProfileValueRoom);
  // Only the marker means missing; an entry set to an empty value returns empty, not the default.
  if (value == kMissing) return AutoUString<UTF8>(defaultValue);
  const std::size_t nul = value.find('\0');
  if (nul != std::string::npos) value.resize(nul);
  return AutoUString<UTF8>(StringRange(value));
}

bool IsDB2DataSource(TextRange dsn) {
  // With the DSN or its Driver entry missing the name is empty, matches neither word, and the
  // source counts as SQL Server.
  const AutoUString<UTF8> driver = ReadDataSourceValue(dsn, LiteralRange("Driver"), TextRange());
  std::string name = driver.Str();
  // On this platform a data source names its driver either by its installed name or by the path of
  // its library; a DB2 client library's file name carries no upper-case "DB2", its driver name does.
  if (name.find('/') != std::string::npos) {
    const std::string installed = DriverNameOfLibrary(name);
    if (!installed.empty()) name = installed;
  }
  // Case-sensitive substring tests: "DB2CLI" matches, "db2cli" does not.
  return name.find("DB2") != std::string::npos || name.find("IBM") != std::string::npos;
}

bool IsLocalServerName(TextRange server) {
  std::string_view name = server.View();
  for (const char separator : {'\\', ',', ':'}) name = name.substr(0, name.find(separator));
  // These two forms compare exactly; only the two words below ignore ASCII case.
  if (name == "." || name == "127.0.0.1") return true;
  // Lower-cases only A to Z of the name and compares it with a word already in lower case, so
  // "LocalHost" matches, and a name of another length fails at once.
  const auto equalsIgnoringCase = [&](std::string_view word) {
    if (name.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  return equalsIgnoringCase("(local)") || equalsIgnoringCase("localhost");
}

TextRange ServerLocationWord(TextRange useRemoteDb) {
  // Only an exact "1" counts as remote; " 1", "true" or an empty setting all give "Local ".
  return useRemoteDb.View() == "1" ? LiteralRange("Remote ") : LiteralRange("Local ");
}

// Server and DSNDatabase come from the data source's own entries, not from the caller. Database
// stays empty, so the built string adds no Database attribute and leaves the data source's choice
// in effect.
ConnectionParameters ConnectionParameters::FromDSN(TextRange dsn, TextRange user, TextRange password) {
  ConnectionParameters p;
  p.DSN.Assign(dsn);
  p.User.Assign(user);
  p.SetPassword(password);
  p.Kind = IsDB2DataSource(dsn) ? DatabaseKind::DB2 : DatabaseKind::SQLServer;
  p.UseDSN = true;
  p.Server = ReadDataSourceValue(dsn, LiteralRange("Server"), TextRange());
  p.DSNDatabase = ReadDataSourceValue(dsn, LiteralRange("Database"), TextRange());
  // With no Server entry the empty name is not local.
  p.IsLocalServer = IsLocalServerName(p.Server.Range_());
  return p;
}

void ConnectionParameters::SetPassword(TextRange password) {
  // An already protected text is stored as it is, so it is never protected twice; an empty one
  // stays empty.
  if (password.empty() || textobfuscator::IsObfuscated(password)) {
    Password.Assign(password);
    return;
  }
  Password = textobfuscator::Obfuscate(password);
}

AutoUString<UTF8> ConnectionParameters::QuoteValue(TextRange value, const char* field) const {
  // A NUL fails for both kinds.
  if (HoldsNul(value)) RaiseValueError(field);
  if (Kind == DatabaseKind::DB2) {
    // DB2 values stand bare, so any character that would end or open an attribute is refused
    // rather than escaped.
    if (HoldsAny(value, ";{}")) RaiseValueError(field);
    return AutoUString<UTF8>(value);
  }
  // Inside braces a "}" is written twice, so a value cannot end its braces early.
  AutoUString<UTF8> quoted;
  quoted.Reserve(2 * value.size() + 2);  // room for every "}" doubled: the text never moves
  quoted.Append('{');
  for (const char c : value.View()) {
    quoted.Append(c);
    // Example: a}b becomes {a}}b}; an empty value becomes {}.
    if (c == '}') quoted.Append('}');
  }
  quoted.Append('}');
  return quoted;
}

// Example: SQL Server, no DSN, Server db, Port 1433, User sa, password p}w, and no Database, no
// Driver and no configured default give Driver={default
// driver};Server=db,1433;UID={sa};PWD={p}}w};Database=QXEnterprise.
AutoUString<UTF8> ConnectionParameters::BuildConnectionString() const {
  const bool db2 = Kind == DatabaseKind::DB2;
  // The local DB2 form needs a user. Without one, the remote form with Hostname is written,
  // followed below by Protocol=IPC.
  const bool db2Local = IsLocalServer && db2 && !User.empty();
  // One buffer large enough for every piece, so the password is never left behind in a buffer
  // that growing gave back.
  AutoUString<UTF8> out;
  // Quoting at most doubles a value and adds two braces; the 512 covers the fixed attribute names
  // and defaults.
  out.Reserve(512 + 2 * (Server.size() + Database.size() + DSN.size() + User.size() + Password.size() + Port.size() +
                         Instance.size() + Driver.size() + ExtraAttributes.size()));
  try {
    // UseDSN wins over Kind: the data source supplies driver and server, so only DSN is written
    // here.
    if (UseDSN) {
      out.Append(LiteralRange("DSN="));
      AppendBare(out, *this, DSN.Range_(), "DSN");
    } else if (db2) {
      out.Append(LiteralRange("Driver="));
      // Without a Driver, the bare name DB2 is used.
      AppendBare(out, *this, Driver.empty() ? LiteralRange("DB2") : Driver.Range_(), "Driver");
      if (db2Local) {
        out.Append(LiteralRange(";DSN="));
        // In the local form the database is named as the DSN, defaulting to QXENT, and no Database
        // attribute follows later.
        AppendBare(out, *this, Database.empty() ? LiteralRange("QXENT") : Database.Range_(), "Database");
        out.Append(LiteralRange(";CurrentSchema=DBO;CurrentFunctionPath=DBO"));
      } else {
        out.Append(LiteralRange(";CurrentSchema=DBO;CurrentFunctionPath=DBO;Hostname="));
        AppendBare(out, *this, Server.Range_(), "Server");
        if (!Port.empty()) {
          out.Append(LiteralRange(";Port="));
          AppendBare(out, *this, Port.Range_(), "Port");
        }
      }
    } else {
      // Copies Driver so that a configured default can be filled in without changing the const
      // parameters.
      AutoUString<UTF8> driverName = Driver;
      if (driverName.empty()) {
        // Read on every build while Driver is empty; a missing or empty entry falls back to the
        // default driver.
        const std::string configured =
            ProfileString("ODBC Data Sources", "enterprise_setup", "", kOdbcIni, kProfileValueRoom);
        driverName.Assign(configured.empty() ? CStringRange(kDefaultSqlServerDriver) : StringRange(configured));
      }
      out.Append(LiteralRange("Driver="));
      // The driver name is braced because names such as the default hold blanks.
      AppendQuoted(out, *this, driverName.Range_(), "Driver");
      out.Append(LiteralRange(";Server="));
      AppendBare(out, *this, Server.Range_(), "Server");
      if (!Port.empty()) {
        // SQL Server takes the port after a comma inside the Server value, e.g. Server=db,1433.
        out.Append(',');
        AppendBare(out, *this, Port.Range_(), "Port");
      }
    }

    if (!User.empty()) {
      out.Append(LiteralRange(";UID="));
      AppendQuoted(out, *this, User.Range_(), "User");
      out.Append(LiteralRange(";PWD="));
      // revealed is wiped on both the normal and the throwing path, so the clear password remains
      // only in the output buffer.
      AutoUString<UTF8> revealed = textobfuscator::Deobfuscate(Password.Range_());
      try {
        AppendQuoted(out, *this, revealed.Range_(), "Password");
      } catch (...) {
        WipeText(revealed);
        throw;
      }
      WipeText(revealed);
    } else if (db2) {
      out.Append(LiteralRange(";Protocol=IPC"));
    } else if (!UseDSN) {
      out.Append(LiteralRange(";Trusted_Connection=yes"));
    }

    // Local DB2 has already named its database as the DSN.
    if (!db2Local) {
      if (!Database.empty()) {
        out.Append(LiteralRange(";Database="));
        AppendBare(out, *this, Database.Range_(), "Database");
      } else if (!UseDSN) {
        // Defaults apply only when no Database is given and no data source supplies one.
        out.Append(db2 ? LiteralRange(";Database=QXENT") : LiteralRange(";Database=QXEnterprise"));
      }
    }
    if (!Instance.empty()) {
      out.Append(LiteralRange(";Instance="));
      AppendBare(out, *this, Instance.Range_(), "Instance");
    }
    if (!ExtraAttributes.empty()) {
      // ExtraAttributes is appended as written after a ";", so it must already be valid
      // connection-string syntax; only a NUL is refused.
      if (HoldsNul(ExtraAttributes.Range_())) RaiseValueError("ExtraAttributes");
      out.Append(';');
      out.Append(ExtraAttributes.Range_());
    }
  } catch (...) {
    // On any throw the partly built string, which may already hold the password, is wiped before
    // the exception leaves.
    WipeText(out);
    throw;
  }
  return out;
}

// parameters_ is a copy, so the caller's parameters may go away afterwards. No destructor runs for
// a constructor that throws, so the handles Open allocated are released here before rethrowing.
DatabaseConnection::DatabaseConnection(const ConnectionParameters& parameters) : parameters_(parameters) {
  try {
    Open();
  } catch (...) {
    Disconnect();
    FreeConnectionHandle();
    throw;
  }
}

// The connection handle is released first and the environment last, the order ODBC requires.
DatabaseConnection::~DatabaseConnection() {
  Disconnect();
  FreeConnectionHandle();
}

void DatabaseConnection::Open() {
  SQLHENV environment = nullptr;
  // There is no handle yet to read diagnostics from, so a failure here raises an ODBCException
  // whose message is only "Database Error: ".
  CheckOdbcReturn(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment), nullptr, kOdbcNoHandle);
  // Stored at once, so the constructor's cleanup frees it if any later step throws.
  environment_ = environment;
  // The ODBC version must be set before a connection handle is allocated on this environment.
  CheckOdbcReturn(SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC2), 0),
                  environment_, kOdbcEnvironmentHandle);

  // Built before the connection handle exists; a ConnectionStringValueError here leaves only the
  // environment to free.
  AutoUString<UTF8> text = parameters_.BuildConnectionString();
  AutoUString<UTF16> wide;
  std::vector<SQLWCHAR> terminated;
  std::vector<SQLWCHAR> completed(kCompletedStringRoom, 0);
  // Neither the connection string nor what the driver made of it outlives the connect call.
  struct Wiper {
    AutoUString<UTF8>& text;
    AutoUString<UTF16>& wide;
    std::vector<SQLWCHAR>& terminated;
    std::vector<SQLWCHAR>& completed;
    ~Wiper() {
      WipeText(text);
      WipeText(wide);
      explicit_bzero(terminated.data(), terminated.size() * sizeof(SQLWCHAR));
      explicit_bzero(completed.data(), completed.size() * sizeof(SQLWCHAR));
    }
  } wiper{text, wide, terminated, completed};

  SQLHDBC connection = nullptr;
  CheckOdbcReturn(SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection), environment_, kOdbcEnvironmentHandle);
  connection_ = connection;
  // 15000000 / 1000000 gives 15 seconds; the pointer argument carries the integer itself, as ODBC
  // takes integer attributes.
  const auto timeoutSeconds = static_cast<SQLUINTEGER>(kLoginTimeoutMicroseconds / 1000000);
  CheckOdbcReturn(SQLSetConnectAttrW(connection, SQL_ATTR_LOGIN_TIMEOUT,
                                     reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(timeoutSeconds)),
                                     SQL_IS_UINTEGER),
                  connection_, kOdbcConnectionHandle);

  wide = TranscodeU8ToU16(text.Range_());
  // The extra zeroed element is the terminator that SQL_NTS relies on.
  terminated.assign(wide.Length() + 1, 0);
  std::copy(wide.begin(), wide.end(), terminated.begin());
  SQLSMALLINT completedLength = 0;
  // With NOPROMPT and no window, the driver never asks for missing values; it fails instead.
  const SQLRETURN rc =
      SQLDriverConnectW(connection, nullptr, terminated.data(), SQL_NTS, completed.data(),
                        kCompletedStringRoom, &completedLength, SQL_DRIVER_NOPROMPT);
  // SQL_SUCCESS_WITH_INFO only logs here; any failure throws, and the constructor then frees both
  // handles.
  CheckOdbcReturn(rc, connection_, kOdbcConnectionHandle);
}

void DatabaseConnection::Disconnect() noexcept {
  // The null check makes a second call, or a call after a failed allocation, do nothing.
  if (connection_ == nullptr) return;
  // The transaction table's entry is dropped while the handle still names this connection.
  ForgetOdbcTransactions(connection_);
  // The results of disconnect and free are ignored, because this runs from the destructor and must
  // not throw.
  SQLDisconnect(connection_);
  SQLFreeHandle(SQL_HANDLE_DBC, connection_);
  connection_ = nullptr;
}

void DatabaseConnection::FreeConnectionHandle() noexcept {
  // Frees only the environment handle; call it after Disconnect, as the destructor and the
  // constructor's cleanup do.
  if (environment_ == nullptr) return;
  SQLFreeHandle(SQL_HANDLE_ENV, environment_);
  environment_ = nullptr;
}

// Example: a local SQL Server reporting version X gives "Local SQL Server X"; with no row
// returned, the text ends in the blank after the dialect word.
AutoUString<UTF8> DatabaseConnection::GetServerDescription() {
  // The setting is read once per process.
  static const AutoUString<UTF8> location = [] {
    const ConfigurationString useRemoteDb(1, LiteralRange("Dezovuvuve Revadu"), TextRange(), LiteralRange("UseRemoteDB"),
                                          TextRange());
    return AutoUString<UTF8>(ServerLocationWord(useRemoteDb.Value()));
  }();
  AutoUString<UTF8> description = location;
  description.Append(Kind() == DatabaseKind::DB2 ? LiteralRange("DB2 ") : LiteralRange("SQL Server "));

  WideColumn<128> version;
  OdbcStatement statement(*this);
  // Bound to column 1 before the query runs, so Fetch fills it.
  version.Bind(statement, 1);
  // Each dialect reads its version from its own catalog function.
  statement.ExecDirect(Kind() == DatabaseKind::DB2
                           ? LiteralRange("select SERVICE_LEVEL from table( SYSPROC.ENV_GET_INST_INFO() )")
                           : LiteralRange("select SERVERPROPERTY('ProductVersion')"));
  // Without a row the description carries no version.
  if (statement.Fetch()) description.Append(version.Text().Range_());
  return description;
}
