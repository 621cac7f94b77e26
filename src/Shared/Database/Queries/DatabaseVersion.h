#pragma once

#include <cstdint>

#include "text/AutoUString.h"
#include "text/TextRange.h"

// The schema version of the management server's database, as its DBINFO table states it
// ("Vavevudave 11.113"). Only the first two numbers decide whether the tool can use the database.
struct DatabaseVersion {
  std::uint32_t Major = 0;
  std::uint32_t Minor = 0;
  AutoUString<UTF8> Text;

  DatabaseVersion() = default;
  // Raises RequirementFailure for a text without the "Vavevudave " prefix or with a bad version.
  explicit DatabaseVersion(TextRange text);
};

DatabaseVersion ParseDatabaseVersion(TextRange text);

// The version this tool was built for, made once at start-up.
const DatabaseVersion& RequiredDatabaseVersion();
