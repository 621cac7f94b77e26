/*
 * Binds the fixed stored-object columns to the buffers of one StoredObjectColumns and copies a
 * fetched row into a DatabaseObject. Bind must come before fetching and Fill after each fetch, and
 * the struct must not move while it is bound.
 */
#include "Shared/Database/Queries/StoredObjectColumns.h"

#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Queries/SiteObjects.h"
#include "Shared/Store/DatabaseObject.h"
#include "foundation/DateTime.h"

// Column idColumn + offset reports into indicators[offset]; with idColumn 1, ID is column 1 and
// Name is column 8. Fill does not copy Name; its buffer and NameIndicator are left for callers.
void StoredObjectColumns::Bind(OdbcStatement& statement, SQLUSMALLINT idColumn) {
  const auto bind = [&](SQLUSMALLINT offset, SQLSMALLINT type, void* value, SQLLEN size) {
    statement.Check(SQLBindCol(statement.Handle(), idColumn + offset, type, value, size, &indicators[offset]));
  };
  bind(0, SQL_C_SLONG, &id, sizeof id);
  bind(1, SQL_C_BINARY, firstVersion, sizeof firstVersion);
  bind(2, SQL_C_BINARY, latestVersion, sizeof latestVersion);
  bind(3, SQL_C_SLONG, &parentId, sizeof parentId);
  bind(4, SQL_C_TIMESTAMP, &creationTime, sizeof creationTime);
  bind(5, SQL_C_WCHAR, userName, sizeof userName);
  bind(6, SQL_C_SSHORT, &contentType, sizeof contentType);
  bind(7, SQL_C_WCHAR, name, sizeof name);
}

void StoredObjectColumns::Fill(DatabaseObject& object) const {
  object.id = Id();
  object.firstVersion = ManyVersionFromColumn(firstVersion, kVersionBytes, indicators[1]);
  object.latestVersion = ManyVersionFromColumn(latestVersion, kVersionBytes, indicators[2]);
  object.parentID = indicators[3] == SQL_NULL_DATA ? 0 : parentId;
  object.creationTime =
      indicators[4] == SQL_NULL_DATA ? 0 : DateTimeToMicroseconds(TimestampToDateTime(creationTime));
  object.userName = BoundWideText(userName, kUserNameCharacters, indicators[5]);
  object.contentType = ContentType();
}
