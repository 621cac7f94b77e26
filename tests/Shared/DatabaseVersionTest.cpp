/*
 * Tests DatabaseVersion parsing of texts that start with the prefix "Vavevudave " and its blank,
 * followed by up to four numbers separated by "." or ",", each at most 65,535. Only the first two
 * numbers become Major and Minor, with an absent one read as 0, while Text keeps the whole input.
 * Bad texts raise RequirementFailure, whose text names the function and the check that failed.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Database/Queries/DatabaseVersion.h"
#include "platform/RequirementFailure.h"

namespace {

TEST(DatabaseVersionTest, KeepsTheFirstTwoNumbersAndTheWholeText) {
  const struct {
    const char* text;
    std::uint32_t major, minor;
  } kCases[] = {
      {"Vavevudave 11.113", 11, 113},
      {"Vavevudave 11.113.2", 11, 113},  // later numbers are not compared
      {"Vavevudave 11", 11, 0},          // a missing minor number is 0
      {"Vavevudave 11,114", 11, 114},    // "," separates like "."
      {"Vavevudave ", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const DatabaseVersion version(CStringRange(c.text));
    EXPECT_EQ(version.Major, c.major);
    EXPECT_EQ(version.Minor, c.minor);
    EXPECT_EQ(version.Text.View(), c.text);
  }
}

// The prefix check and the number check fail with different messages, so each case shows which
// check refused it.
TEST(DatabaseVersionTest, BadTextsRaiseRequirementFailuresNamingTheCheck) {
  const std::string kPrefixFailure =
      "Requirement failure at GetDatabaseVersion: 47 (StartsWith( version, U8( \"Vavevudave \" ) ))";
  const std::string kVersionFailure = "Requirement failure at GetDatabaseVersion: 50 (validVersion)";
  const struct {
    const char* text;
    const std::string& message;
  } kCases[] = {
      {"vavevudave 11.113", kPrefixFailure},  // the prefix is case-sensitive
      {"Vavevudave", kPrefixFailure},         // too short for the prefix and its blank
      {"", kPrefixFailure},
      {"11.113", kPrefixFailure},
      {"Vavevudave 11.x", kVersionFailure},
      {"Vavevudave 1.2.3.4.5", kVersionFailure},  // at most four numbers
      {"Vavevudave 70000.1", kVersionFailure},    // each number at most 65,535
      {"Vavevudave  11.113", kVersionFailure},    // a second blank is no digit
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    try {
      ParseDatabaseVersion(CStringRange(c.text));
      ADD_FAILURE() << "no exception";
    } catch (const RequirementFailure& e) {
      EXPECT_EQ(std::string(e.Text().View()), c.message);
    }
  }
}

TEST(DatabaseVersionTest, TheRequiredVersionIsMadeAtStartUp) {
  const DatabaseVersion& required = RequiredDatabaseVersion();
  EXPECT_EQ(required.Major, 11u);
  EXPECT_EQ(required.Minor, 113u);
  EXPECT_EQ(required.Text.View(), "Vavevudave 11.113");
  // Comparing addresses shows that every call returns one shared instance rather than a fresh
  // value.
  EXPECT_EQ(&required, &RequiredDatabaseVersion());
}

}  // namespace
