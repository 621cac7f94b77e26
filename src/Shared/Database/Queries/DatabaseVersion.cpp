/*
 * Parses the database's version text into major and minor numbers, and keeps the required version
 * as a function-local static built on its first call. The constructor checks the fixed prefix
 * before handing the rest to Version::Parse, and raises a requirement failure for either fault.
 */
#include "Shared/Database/Queries/DatabaseVersion.h"

#include "foundation/Version.h"
#include "platform/RequirementFailure.h"

namespace {
// The failures name the query that reads the version, where the database text enters the tool.
constexpr char kDatabaseVersionSource[] = "QXL\\Shared\\Database\\Queries\\Metadata\\GetDatabaseVersion";
constexpr TextRange kDatabaseVersionPrefix = LiteralRange("Vavevudave ");
}  // namespace

DatabaseVersion::DatabaseVersion(TextRange text) : Text(text) {
  if (text.size() < kDatabaseVersionPrefix.size() || !StartsWith(text, kDatabaseVersionPrefix))
    RaiseRequirementFailure(kDatabaseVersionSource, 47, "StartsWith( version, U8( \"Vavevudave \" ) )");
  bool validVersion = false;
  const Version version = Version::Parse(text.Sub(kDatabaseVersionPrefix.size()), validVersion);
  if (!validVersion) RaiseRequirementFailure(kDatabaseVersionSource, 50, "validVersion");
  // Parts missing from the parsed version stay 0, so a one-part version gives Minor 0.
  Major = version.count >= 1 ? version.parts[0] : 0;
  Minor = version.count >= 2 ? version.parts[1] : 0;
}

DatabaseVersion ParseDatabaseVersion(TextRange text) { return DatabaseVersion(text); }

const DatabaseVersion& RequiredDatabaseVersion() {
  static const DatabaseVersion required(LiteralRange("Vavevudave 11.113"));
  return required;
}
