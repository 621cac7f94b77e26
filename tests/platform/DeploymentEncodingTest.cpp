/*
 * Checks how GetDeploymentEncoding picks its result: a masthead reader, when one is installed, is
 * asked first, then the TvfEncoding and DeploymentEncoding values under QXLClient in the registry,
 * and the system default last. A masthead that throws, or whose charset is empty or unknown, gives
 * way to the settings. A TvfEncoding that is present decides the result even when it is empty or
 * unknown, and then yields the system default rather than DeploymentEncoding. The fixture points
 * both registries at files in a fresh temporary folder, so settings written by one test never
 * reach another.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/DeploymentEncoding.h"
#include "platform/NamedSettings.h"
#include "platform/RegistryStore.h"
#include "support/TempDir.h"
#include "text/CharacterSets.h"

namespace {

// The reader is installed as a plain function address, so each case hands its charset to it
// through this global.
std::optional<std::string> fakeMastheadCharset;  // nullopt: the masthead cannot be read

// The location argument is ignored. Throwing here is what the "unreadable masthead" case relies
// on, while an empty or unknown name is returned as it is, for the encoding code to judge.
AutoUString<UTF8> FakeMastheadReader(const NullOr<FileLocation>&) {
  if (!fakeMastheadCharset) throw ExceptionPL(LiteralRange("no masthead"));
  return AutoUString<UTF8>(StringRange(*fakeMastheadCharset));
}

class DeploymentEncodingTest : public ::testing::Test {
 protected:
  // The environment must name the registry files before ResetForTests, which makes the registry
  // open them afresh.
  void SetUp() override {
    ::setenv("OSTREL_REGISTRY", (dir_ / "machine.reg").c_str(), 1);
    ::setenv("OSTREL_USER_REGISTRY", (dir_ / "user.reg").c_str(), 1);
    Registry::ResetForTests();
  }
  void TearDown() override {
    // Removing the reader keeps a fake masthead from reaching later tests, and the reset drops
    // cached settings of the temporary registry files.
    InstallMastheadEncodingReader(nullptr);
    Registry::ResetForTests();
  }
  // Writes the IANAName value of the given QXLClient module, which is where both settings of this
  // test are read from.
  static void SetClient(const char* module, const char* value) {
    ConfigurationString(2, LiteralRange("QXLClient"), CStringRange(module), LiteralRange("IANAName"), TextRange())
        .Write(CStringRange(value));
  }
  TempDir dir_;
};

TEST_F(DeploymentEncodingTest, SourcesAreAskedInOrderAndOnlyUsableNamesCount) {
  const std::string system = SystemDefaultEncodingName();
  const struct {
    const char* label;
    std::optional<std::string> masthead;  // unset: no reader installed
    bool mastheadFails;
    const char* deployment;               // null: setting absent
    const char* tvf;
    std::string expected;
  } kCases[] = {
      {"nothing anywhere", std::nullopt, false, nullptr, nullptr, system},
      {"masthead wins over settings", "windows-1252", false, "ISO-8859-2", "ISO-8859-5", "windows-1252"},
      {"masthead without the header", "", false, nullptr, "ISO-8859-5", "ISO-8859-5"},
      {"unreadable masthead", std::nullopt, true, "ISO-8859-2", nullptr, "ISO-8859-2"},
      {"unknown masthead charset", "no-such-charset", false, "ISO-8859-2", nullptr, "ISO-8859-2"},
      {"TvfEncoding wins over DeploymentEncoding", std::nullopt, false, "ISO-8859-2", "Shift_JIS", "Shift_JIS"},
      {"only DeploymentEncoding", std::nullopt, false, "windows-1252", nullptr, "windows-1252"},
      {"empty TvfEncoding hides DeploymentEncoding", std::nullopt, false, "windows-1252", "", system},
      {"unknown TvfEncoding", std::nullopt, false, "windows-1252", "no-such-charset", system},
  };
  // Each case starts from a machine registry with no file: removing it between two resets leaves
  // neither the file nor cached state from the previous case.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Registry::ResetForTests();
    std::remove((dir_ / "machine.reg").c_str());
    Registry::ResetForTests();
    if (c.deployment) SetClient("DeploymentEncoding", c.deployment);
    if (c.tvf) SetClient("TvfEncoding", c.tvf);
    // For a failing masthead the charset is cleared, so the installed reader throws. A case with
    // no masthead and no failure installs no reader at all, which is not the same as a reader that
    // returns an empty name.
    fakeMastheadCharset = c.mastheadFails ? std::nullopt : c.masthead;
    InstallMastheadEncodingReader(c.masthead || c.mastheadFails ? &FakeMastheadReader : nullptr);
    EXPECT_EQ(std::string(GetDeploymentEncoding().View()), c.expected);
  }
}

// An alias such as "latin1" is accepted as well as a canonical name.
TEST_F(DeploymentEncodingTest, UsableNames) {
  EXPECT_TRUE(IsUsableEncodingName(LiteralRange("UTF-8")));
  EXPECT_TRUE(IsUsableEncodingName(LiteralRange("latin1")));
  EXPECT_FALSE(IsUsableEncodingName(TextRange()));  // ICU would open its default converter
  EXPECT_FALSE(IsUsableEncodingName(LiteralRange("no-such-charset")));
}

}  // namespace
