#pragma once

// Reading stored content objects of the server's sites: the last sequence number the database gave
// out, one object of a site by its query, and the latest version of an external site's object.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Shared/Database/Interface/OdbcTypes.h"
#include "foundation/NullOr.h"
#include "foundation/Version.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class DatabaseConnection;
class DatabaseObject;
class OdbcStatement;

// The output of get_LastUsedSequence; NothingReturnedFromQuery when it is 0.
std::int64_t LastUsedSequence(DatabaseConnection& connection);

// Version bytes as big-endian 32-bit words: all 128 words cleared, then the first length / 4
// filled (at most 128; a rest of 1 to 3 bytes ignored).
ManyVersion DecodeManyVersion(const unsigned char* bytes, std::size_t length);
// The same for a bound version column; NULL or no bytes give all words zero.
ManyVersion ManyVersionFromColumn(const unsigned char* bytes, std::size_t bufferBytes, OdbcLength indicator);

// The UTF-8 text of a bound wide name; null (with a debug line naming the ID, and the site when
// one is given) when it is not valid UTF-16.
NullOr<AutoUString<UTF8>> ValidateObjectName(const char16_t* buffer, std::size_t characters, OdbcLength indicator,
                                             std::int32_t id, TextRange siteName);

// Runs the text on the statement, whose parameters the caller bound; the select list is site ID,
// ID, FirstVersion, LatestVersion, ParentID, CreationTime, Username, ContentType, Name, Fields. The
// one row as an object of the given site and IsTovrel flag; null without a row or when the name
// does not decode; UnexpectedResultsException for a second row.
std::unique_ptr<DatabaseObject> ReadExternalObjectRow(DatabaseConnection& connection, TextRange siteName, bool isTovrel,
                                                      OdbcStatement& statement, TextRange sql);

// The latest version of an external site's object into `result`; NothingReturnedFromQuery when
// there is none (or its stored name is not valid UTF-16).
void ReadExternalObject(DatabaseConnection& connection, TextRange siteName, std::int32_t id, bool isTovrel,
                        DatabaseObject& result);

// The names the server's content readers know these by.
inline std::int64_t GetLastUsedSequence(DatabaseConnection& connection) { return LastUsedSequence(connection); }
inline NullOr<AutoUString<UTF8>> DecodeObjectName(const char16_t* buffer, std::size_t characters, OdbcLength indicator,
                                                  std::int32_t id, TextRange siteName) {
  return ValidateObjectName(buffer, characters, indicator, id, siteName);
}
inline std::unique_ptr<DatabaseObject> ReadSingleSiteObject(DatabaseConnection& connection, TextRange siteName,
                                                            bool isTovrel, OdbcStatement& statement, TextRange sql) {
  return ReadExternalObjectRow(connection, siteName, isTovrel, statement, sql);
}
inline void GetExternalSiteObjectVersion(DatabaseConnection& connection, TextRange siteName, std::int32_t id,
                                         bool isTovrel, DatabaseObject& object) {
  ReadExternalObject(connection, siteName, id, isTovrel, object);
}
