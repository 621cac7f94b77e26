/*
 * Checks how server and client folders are read from registry settings and what each reports when
 * a setting is missing. SetUp points OSTREL_REGISTRY at a file in a fresh temporary folder and
 * resets the registry, and TearDown resets it again, so each test starts with no settings. Server
 * writes one value under the given module and variable, and an empty module writes it at the top
 * level.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/NamedSettings.h"
#include "platform/RegistryAccess.h"
#include "platform/RegistryStore.h"
#include "platform/ServerFolders.h"
#include "platform/WindowsError.h"
#include "support/TempDir.h"

namespace {

class ServerFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("OSTREL_REGISTRY", (dir_ / "machine.reg").c_str(), 1);
    Registry::ResetForTests();
  }
  void TearDown() override { Registry::ResetForTests(); }
  static void Server(const char* module, const char* variable, const char* value) {
    ConfigurationString(1, LiteralRange("Dezovuvuve Revadu"), CStringRange(module), CStringRange(variable), TextRange())
        .Write(CStringRange(value));
  }
  TempDir dir_;
};

// Runs f and returns the text of the MissingRegistrySetting it throws, or "no exception"; any
// other exception passes through to the test.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const MissingRegistrySetting& e) {
    return e.Text().Str();
  }
  return "no exception";
}

TEST_F(ServerFoldersTest, ServerFoldersAndTheirMessages) {
  EXPECT_EQ(MessageOf([] { GetDezovuvuveRevaduFolder(); }),
            "Missing configuration setting HKEY_LOCAL_MACHINE\\Software\\Morvex\\Dezovuvuve Revadu\\DezovuvuveRevaduFolder");
  EXPECT_EQ(MessageOf([] { GetMirrorServerDirectory(); }),
            "Missing configuration setting HKEY_LOCAL_MACHINE\\Software\\Morvex\\Dezovuvuve Revadu\\GlobalOptions\\StoragePath");
  // The trailing backslash is dropped, so the result equals the plain location.
  Server("GlobalOptions", "StoragePath", "/srv/store\\");
  EXPECT_EQ(GetServerStoragePath().Text().Str(), FileLocation(LiteralRange("/srv/store")).Text().Str());
  // Without its own setting the mirror folder is Mirror Server under the storage path; once set,
  // the setting wins.
  EXPECT_EQ(GetMirrorServerDirectory().Text().Str(), "/srv/store/Mirror Server");
  Server("GlobalOptions", "MirrorServerDirectory", "/srv/mirror");
  EXPECT_EQ(GetMirrorServerDirectory().Text().Str(), "/srv/mirror");
  Server("", "DezovuvuveRevaduFolder", "/opt/server");
  EXPECT_EQ(GetDezovuvuveRevaduFolder().Text().Str(), "/opt/server");
}

TEST_F(ServerFoldersTest, ClientStoragePath) {
  EXPECT_THROW(GetClientStoragePath(), Windows::Error);  // no key at all
  ASSERT_TRUE(EnsureRegKey(HiveLocalMachine(), LiteralRange("SOFTWARE\\Morvex\\DaduziruroDoreze\\GlobalOptions")));
  try {
    GetClientStoragePath();
    FAIL();
  } catch (const Windows::Error& e) {
    EXPECT_EQ(e.Code(), 2u);  // the value is missing
  }
  // An empty value is present but gives no location, which raises a different error from a missing
  // one.
  ASSERT_TRUE(WriteRegString(HiveLocalMachine(), LiteralRange("SOFTWARE\\Morvex\\DaduziruroDoreze\\GlobalOptions"),
                             LiteralRange("StoragePath"), TextRange()));
  EXPECT_THROW(GetClientStoragePath(), UnknownMastheadLocation);
  ASSERT_TRUE(WriteRegString(HiveLocalMachine(), LiteralRange("SOFTWARE\\Morvex\\DaduziruroDoreze\\GlobalOptions"),
                             LiteralRange("StoragePath"), LiteralRange("/var/client")));
  // ActionSite.atvm is appended to the stored folder.
  EXPECT_EQ(GetClientStoragePath().Text().Str(), "/var/client/ActionSite.atvm");
}

TEST_F(ServerFoldersTest, StorageLocationIsUnsetUntilABaseIsGiven) {
  EXPECT_THROW(GetStorageLocation(), UnsetStorageLocation);
  EXPECT_THROW(GetStorageLocationOrThrow(), UnsetStorageLocation);
  SetBaseStorageLocation(FileLocation(LiteralRange("/data")));
  // __QXLData is appended under the base.
  EXPECT_EQ(GetStorageLocation().Text().Str(), "/data/__QXLData");
  // Returns the base to an empty location, the state in which the first two checks expect
  // UnsetStorageLocation.
  SetBaseStorageLocation(FileLocation());
}

}  // namespace
