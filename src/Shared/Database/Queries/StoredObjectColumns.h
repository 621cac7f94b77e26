#pragma once

// The bound columns that every stored-object query selects in this order: ID, FirstVersion,
// LatestVersion, ParentID, CreationTime, Username, ContentType, Name. The Fields column that
// follows them is read per row. Internal to the query files: it carries the ODBC types.

#include <cstddef>
#include <cstdint>

#include "Shared/Database/Interface/OdbcApi.h"
#include "foundation/Version.h"

class DatabaseObject;
class OdbcStatement;

struct StoredObjectColumns {
  static constexpr std::size_t kVersionBytes = ManyVersion::kComponents * 4;
  static constexpr std::size_t kUserNameCharacters = 32;
  static constexpr std::size_t kNameCharacters = 255;

  std::int32_t id = 0;
  unsigned char firstVersion[kVersionBytes] = {};
  unsigned char latestVersion[kVersionBytes] = {};
  std::int32_t parentId = 0;
  SQL_TIMESTAMP_STRUCT creationTime{};
  char16_t userName[kUserNameCharacters + 1] = {};
  std::int16_t contentType = 0;
  char16_t name[kNameCharacters + 1] = {};
  SQLLEN indicators[8] = {};

  // Binds the eight columns from `idColumn` on; the buffers stay bound to this object.
  void Bind(OdbcStatement& statement, SQLUSMALLINT idColumn);

  std::int32_t Id() const { return indicators[0] == SQL_NULL_DATA ? 0 : id; }
  std::int16_t ContentType() const { return indicators[6] == SQL_NULL_DATA ? 0 : contentType; }
  SQLLEN NameIndicator() const { return indicators[7]; }

  // Sets the object's ID, versions, parent, creation time, user name and content type (NULL gives
  // 0 or empty). A user name that is not valid UTF-16 raises the transcoding failure.
  void Fill(DatabaseObject& object) const;
};
