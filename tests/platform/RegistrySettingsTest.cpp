/*
 * Checks the readers and writers that sit above the emulated registry: reads that raise, reads
 * that report failure without touching their output, the building of setting paths for each kind,
 * and configuration strings and numbers with their defaults. SetUp points both the machine and the
 * user hive at files in a fresh temporary folder and drops any cached hive state; TearDown drops
 * it again. Put stores raw bytes of any type through the low-level registry calls, so each test
 * can lay out exactly the values that the higher-level readers must accept or refuse.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/NamedSettings.h"
#include "platform/RegistryAccess.h"
#include "platform/WindowsError.h"
#include "support/TempDir.h"

namespace {

class RegistrySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("OSTREL_REGISTRY", (dir_ / "machine.reg").c_str(), 1);
    ::setenv("OSTREL_USER_REGISTRY", (dir_ / "user.reg").c_str(), 1);
    Registry::ResetForTests();
  }
  void TearDown() override { Registry::ResetForTests(); }

  // Sets a raw value below HKEY_LOCAL_MACHINE (or the user hive).
  void Put(const char* keyPath, const char* name, std::uint32_t type, std::string bytes, bool user = false) {
    Registry::Key key = nullptr;
    ASSERT_EQ(Registry::CreateKey(user ? Registry::CurrentUser() : Registry::LocalMachine(), CStringRange(keyPath), &key),
              Registry::kSuccess);
    ASSERT_EQ(Registry::SetValue(key, CStringRange(name), type, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
              Registry::kSuccess);
    Registry::CloseKey(key);
  }
  // Turns ASCII into UTF-16LE bytes with a two-byte terminator, as a string value is stored:
  // Sz("ab") gives 'a',0,'b',0,0,0.
  static std::string Sz(const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out + std::string(2, '\0');
  }

  TempDir dir_;
};

// Builds a UTF-16 string from a NUL-terminated literal, its length counted up to that terminator.
AutoUString<UTF16> Wide(const char16_t* text) {
  return AutoUString<UTF16>(TextRange16(text, std::char_traits<char16_t>::length(text)));
}

TEST_F(RegistrySettingsTest, ReadRegistryStringCases) {
  // A string that holds only its terminator reads as empty, while a binary value of zero bytes is
  // refused as empty.
  Put("K", "empty", Registry::kString, std::string(2, '\0'));
  Put("K", "zero", Registry::kBinary, "");
  Put("K", "dword", Registry::kDword, std::string("\1\0\0\0", 4));
  Put("K", "nul", Registry::kString, Sz("ab") + Sz("cd"));
  RegistryKey key = OpenRegistryKey(HiveLocalMachine(), Wide(u"K").Range_());
  EXPECT_TRUE(ReadRegistryString(key.Get(), Wide(u"empty").Range_()).IsEmpty());
  // The zero-byte value raises the empty error, not the wrong-type one, so its size is checked
  // before its type.
  EXPECT_THROW(ReadRegistryString(key.Get(), Wide(u"zero").Range_()), Windows::RegistryValueIsEmpty);
  EXPECT_THROW(ReadRegistryString(key.Get(), Wide(u"dword").Range_()), Windows::WrongRegistryType);
  // Reading stops at the first embedded NUL, so the second string "cd" is never returned.
  EXPECT_EQ(ReadRegistryString(key.Get(), Wide(u"nul").Range_()).View(), u"ab");
  try {
    ReadRegistryString(key.Get(), Wide(u"missing").Range_());
    FAIL();
  } catch (const Windows::Error& e) {
    // A missing value raises a general error carrying the code the test expects.
    EXPECT_EQ(e.Code(), 2u);
  }
  EXPECT_THROW(OpenRegistryKey(HiveLocalMachine(), Wide(u"Nope").Range_()), Windows::Error);
}

TEST_F(RegistrySettingsTest, NonRaisingReadersRefuseOtherTypes) {
  // Expandable and multiple strings, a quadword and a DWORD of only two bytes are each refused by
  // the non-raising readers.
  Put("K", "expand", Registry::kExpandString, Sz("x"));
  Put("K", "multi", Registry::kMultiString, Sz("x") + std::string(2, '\0'));
  Put("K", "qword", Registry::kQword, std::string(8, '\1'));
  Put("K", "short", Registry::kDword, std::string("\1\2", 2));
  Put("K", "nul", Registry::kString, Sz("ab") + Sz("cd"));
  AutoUString<UTF8> text(LiteralRange("untouched"));
  std::uint32_t number = 77;
  EXPECT_FALSE(ReadRegString(HiveLocalMachine(), LiteralRange("K"), LiteralRange("expand"), text));
  EXPECT_FALSE(ReadRegString(HiveLocalMachine(), LiteralRange("K"), LiteralRange("multi"), text));
  EXPECT_FALSE(ReadRegDword(HiveLocalMachine(), LiteralRange("K"), LiteralRange("qword"), number));
  EXPECT_FALSE(ReadRegDword(HiveLocalMachine(), LiteralRange("K"), LiteralRange("short"), number));
  EXPECT_FALSE(ReadRegString(HiveLocalMachine(), LiteralRange("Missing"), LiteralRange("x"), text));
  // Every refused read, and the read of a missing key, left the text and number given to it as
  // they were.
  EXPECT_EQ(text.Str(), "untouched");
  EXPECT_EQ(number, 77u);
  EXPECT_TRUE(ReadRegString(HiveLocalMachine(), LiteralRange("K"), LiteralRange("nul"), text));
  EXPECT_EQ(text.Str(), "ab");

  // Writing an empty text creates both levels of the key path; its stored size is the two bytes of
  // the terminator alone.
  EXPECT_TRUE(WriteRegString(HiveLocalMachine(), LiteralRange("New\\Key"), LiteralRange("v"), TextRange()));
  std::uint32_t size = 0;
  EXPECT_TRUE(TryQueryRegString(HiveLocalMachine(), LiteralRange("New\\Key"), LiteralRange("v"), nullptr, size));
  EXPECT_EQ(size, 2u);
  EXPECT_TRUE(EnsureRegKey(HiveLocalMachine(), LiteralRange("New\\Key")));
  EXPECT_TRUE(EnsureRegKey(HiveLocalMachine(), LiteralRange("Other")));
  // The lookup ignores letter case: "other" finds the key created as "Other".
  EXPECT_TRUE(RegistryKeyExists(HiveLocalMachine(), Wide(u"other").Range_()));
}

// Kinds 0 and 1 keep the setting name as the value name in a key of the program; kinds 2 and 3
// give each setting its own key, named from program, module and setting, with one value named
// "value".
TEST_F(RegistrySettingsTest, SettingPathsOfEveryKind) {
  const struct {
    int kind;
    const char* module;
    const char* key;
    const char* value;
  } kCases[] = {
      {0, "Mod", "Software\\Morvex\\QXLClient\\Mod", "X"},
      {1, "", "Software\\Morvex\\QXLClient", "X"},
      {2, "", "Software\\Morvex\\DaduziruroDoreze\\Settings\\Client\\_QXLClient__X", "value"},
      {3, "", "Software\\Morvex\\DaduziruroDoreze\\Settings\\Client\\__QXLClient__X", "value"},
      {2, "M", "Software\\Morvex\\DaduziruroDoreze\\Settings\\Client\\_QXLClient_M_X", "value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    AutoUString<UTF8> key, value;
    ASSERT_TRUE(BuildSettingPath(c.kind, LiteralRange("QXLClient"), CStringRange(c.module), LiteralRange("X"), key, value));
    EXPECT_EQ(key.Str(), c.key);
    EXPECT_EQ(value.Str(), c.value);
  }
  AutoUString<UTF8> key, value;
  // A kind outside 0 to 3 builds no path and returns false.
  EXPECT_FALSE(BuildSettingPath(4, LiteralRange("a"), LiteralRange("b"), LiteralRange("c"), key, value));
}

TEST_F(RegistrySettingsTest, ConfigurationValuesAndDefaults) {
  const char* client = "Software\\Morvex\\DaduziruroDoreze\\Settings\\Client\\_App__";
  // A stored empty string is returned as it is, while a value of the wrong type yields the
  // default.
  Put((std::string(client) + "Empty").c_str(), "value", Registry::kString, Sz(""));
  Put((std::string(client) + "Expand").c_str(), "value", Registry::kExpandString, Sz("x"));
  EXPECT_EQ(ConfigurationString(2, LiteralRange("App"), TextRange(), LiteralRange("Empty"), LiteralRange("dflt")).Value().Str(), "");
  EXPECT_EQ(ConfigurationString(2, LiteralRange("App"), TextRange(), LiteralRange("Expand"), LiteralRange("dflt")).Value().Str(), "dflt");

  const struct {
    const char* text;
    std::uint32_t expected;
  } kNumbers[] = {{"12", 12}, {" 12", 5}, {"12 ", 5}, {"-1", 5}, {"4294967296", 5}, {"4294967295", 4294967295u}, {"", 5}};
  for (const auto& n : kNumbers) {
    SCOPED_TRACE(n.text);
    Put((std::string(client) + "N").c_str(), "value", Registry::kString, Sz(n.text));
    EXPECT_EQ(ConfigurationNumber(2, LiteralRange("App"), TextRange(), LiteralRange("N"), 5).Value(), n.expected);
  }
  Put("Software\\Morvex\\App", "Sz", Registry::kString, Sz("12"));
  Put("Software\\Morvex\\App", "Dw", Registry::kDword, std::string("\x0c\0\0\0", 4));
  // Kind 1 reads a number only from a DWORD value; the same digits stored as a string yield the
  // default.
  EXPECT_EQ(ConfigurationNumber(1, LiteralRange("App"), TextRange(), LiteralRange("Sz"), 5).Value(), 5u);
  EXPECT_EQ(ConfigurationNumber(1, LiteralRange("App"), TextRange(), LiteralRange("Dw"), 5).Value(), 12u);
  Put("Software\\Morvex\\App", "User", Registry::kDword, std::string("\x07\0\0\0", 4), true);
  // Kind 0 reads from the user hive, and an unknown kind falls back to the default.
  EXPECT_EQ(ConfigurationNumber(0, LiteralRange("App"), TextRange(), LiteralRange("User"), 5).Value(), 7u);
  EXPECT_EQ(ConfigurationNumber(9, LiteralRange("App"), TextRange(), LiteralRange("User"), 5).Value(), 5u);
}

TEST_F(RegistrySettingsTest, WriteStoresAndRaises) {
  ConfigurationString s(2, LiteralRange("App"), LiteralRange("Mod"), LiteralRange("Var"), LiteralRange("d"));
  // The written UTF-8 text is seen at once and by a new object built for the same setting.
  s.Write(LiteralRange("w\xC3\xA9"));
  EXPECT_EQ(s.Value().Str(), "w\xC3\xA9");
  EXPECT_EQ(ConfigurationString(2, LiteralRange("App"), LiteralRange("Mod"), LiteralRange("Var"), LiteralRange("d")).Value().Str(),
            "w\xC3\xA9");
  ConfigurationString bad(7, LiteralRange("App"), LiteralRange("Mod"), LiteralRange("Var"), LiteralRange("d"));
  // A kind that cannot be written raises, and the object still reports its default.
  EXPECT_THROW(bad.Write(LiteralRange("x")), ConfigurationStringWriteError);
  EXPECT_EQ(bad.Value().Str(), "d");
  ConfigurationString invalid(1, LiteralRange("App"), TextRange(), LiteralRange("V"), LiteralRange("d"));
  // A byte that is not valid UTF-8 is refused before anything is stored, so the default remains.
  EXPECT_THROW(invalid.Write(LiteralRange("\xFF")), ConfigurationStringWriteError);
  EXPECT_EQ(invalid.Value().Str(), "d");
}

}  // namespace
