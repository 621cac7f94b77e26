/*
 * Checks the dated settings store kept in the registry. Writes and deletions carry an effective
 * date and are refused when older than the stored one; some setting names are kept in a protected
 * form, typed getters and setters convert to and from text, and bulk deletions reach each key.
 * SetUp points the registry and the machine key at files in a fresh temporary folder and resets
 * the registry. Raw reads the stored text of one value of a setting straight from its registry
 * key, past the store, or returns <absent>.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/PasswordProtection.h"
#include "platform/RegistryAccess.h"
#include "platform/RegistryStore.h"
#include "platform/SettingsStore.h"
#include "support/TempDir.h"

namespace {

// Each setting is a subkey of this key, holding values such as value and effective date, as Raw
// reads them.
constexpr char kClientKey[] = "Software\\Morvex\\DaduziruroDoreze\\Settings\\Client";

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("OSTREL_REGISTRY", (dir_ / "machine.reg").c_str(), 1);
    ::setenv("OSTREL_MACHINE_KEY", (dir_ / "machine.key").c_str(), 1);
    Registry::ResetForTests();
  }
  void TearDown() override { Registry::ResetForTests(); }
  static std::string Raw(const char* setting, const char* value) {
    AutoUString<UTF8> out;
    if (!ReadRegString(HiveLocalMachine(), ViewRange(std::string(kClientKey) + "\\" + setting), CStringRange(value), out))
      return "<absent>";
    return out.Str();
  }
  TempDir dir_;
};

const TextRange kClient = LiteralRange("Client");
// 86400 × 10^6; the dates below are whole multiples of it.
constexpr std::int64_t kDay = 86400LL * 1000000;

TEST_F(SettingsStoreTest, DatedWritesAndDeletionMarkers) {
  auto& store = GetRootSettingStore();
  bool later = false;
  // later reports whether the stored date was newer than the one given; it stays false for the
  // first write.
  ASSERT_TRUE(store.SetValue(kClient, LiteralRange("S"), LiteralRange("one"), 10 * kDay, &later));
  EXPECT_FALSE(later);
  EXPECT_TRUE(store.SetValue(kClient, LiteralRange("S"), LiteralRange("two"), 10 * kDay, &later));  // equal date writes
  // An older date is refused and sets later, leaving "two" stored.
  EXPECT_FALSE(store.SetValue(kClient, LiteralRange("S"), LiteralRange("old"), 9 * kDay, &later));
  EXPECT_TRUE(later);
  EXPECT_EQ(Raw("S", "value"), "two");
  // An older deletion returns true but sets later and leaves the value in place.
  EXPECT_TRUE(store.MarkDeleted(kClient, LiteralRange("S"), 9 * kDay, &later));
  EXPECT_TRUE(later);
  EXPECT_EQ(Raw("S", "value"), "two");

  // A newer deletion removes the value but keeps the effective date as a marker, so the setting
  // still exists as deleted and a write dated day 10 is refused as stale.
  ASSERT_TRUE(store.MarkDeleted(kClient, LiteralRange("S"), 11 * kDay, &later));
  EXPECT_FALSE(later);
  EXPECT_EQ(Raw("S", "value"), "<absent>");
  EXPECT_NE(Raw("S", "effective date"), "<absent>");
  bool found = true;
  GetClientSettings().GetString(LiteralRange("S"), found);
  EXPECT_FALSE(found);
  WindowsSettingIterator it = store.FindSetting(kClient, LiteralRange("S"));
  EXPECT_TRUE(it->Exists());
  EXPECT_TRUE(it->IsDeleted());
  EXPECT_EQ(it->EffectiveDate(), 11 * kDay);
  EXPECT_FALSE(store.SetValue(kClient, LiteralRange("S"), LiteralRange("stale"), 10 * kDay));

  ASSERT_TRUE(EnsureRegKey(HiveLocalMachine(), ViewRange(std::string(kClientKey) + "\\Empty")));
  EXPECT_TRUE(store.FindSetting(kClient, LiteralRange("Empty"))->AtEnd());
  // An empty name yields an empty iterator, not one at its end.
  EXPECT_TRUE(store.FindSetting(kClient, TextRange()).IsEmpty());
}

TEST_F(SettingsStoreTest, ProtectedNamesAndTypedView) {
  SubsectionStore& client = GetClientSettings();
  // SetString stores this name in protected form; GetString returns the stored text as it is, and
  // WriteString stores plain text without the protection.
  ASSERT_TRUE(client.SetString(LiteralRange("_QXLClient_Comm_ProxyPass"), LiteralRange("pw")));
  const std::string stored = Raw("_QXLClient_Comm_ProxyPass", "value");
  EXPECT_TRUE(textobfuscator::IsObfuscated(ViewRange(stored)));
  bool found = false;
  EXPECT_EQ(client.GetString(LiteralRange("_QXLClient_Comm_ProxyPass"), found).Str(), stored);
  ASSERT_TRUE(client.WriteString(LiteralRange("_QXLClient_Comm_ProxyPass"), LiteralRange("plain")));
  EXPECT_EQ(Raw("_QXLClient_Comm_ProxyPass", "value"), "plain");

  // 2^64 − 1 round-trips through the unsigned getter.
  ASSERT_TRUE(client.SetUInt64(LiteralRange("Big"), 18446744073709551615ull));
  EXPECT_EQ(client.GetUInt64(LiteralRange("Big"), found), 18446744073709551615ull);
  // The signed read depends on the third argument: with 0 the value does not fit and found is
  // false, with 2 it comes back as -1.
  EXPECT_EQ(client.GetInteger(LiteralRange("Big"), found, 0), 0);
  EXPECT_FALSE(found);
  EXPECT_EQ(client.GetInteger(LiteralRange("Big"), found, 2), -1);
  EXPECT_TRUE(found);
  ASSERT_TRUE(client.SetInteger(LiteralRange("Neg"), -5));
  // A negative integer is stored as its unsigned 64-bit form: 2^64 − 5 = 18446744073709551611.
  EXPECT_EQ(Raw("Neg", "value"), "18446744073709551611");
  ASSERT_TRUE(client.SetUInt32(LiteralRange("Two"), 2));
  // A stored 2 is not a flag, so found turns false.
  client.GetFlag(LiteralRange("Two"), found);
  EXPECT_FALSE(found);
  ASSERT_TRUE(client.SetLocation(LiteralRange("Where"), FileLocation(LiteralRange("/var/x"))));
  EXPECT_EQ(client.GetLocation(LiteralRange("Where"), found).Text().Str(), "/var/x");
}

TEST_F(SettingsStoreTest, ReadClientNumberTable) {
  // Starting from 12345, each case gives the value read and the text stored afterward: 7, x and
  // 99999999999 yield 1 and are rewritten to 1, empty and space-led text yield 1 but stay as they
  // are, and an absent setting returns false with nothing written.
  const struct {
    const char* text;  // null: the setting is absent
    std::uint32_t value;
    bool result;
    const char* storedAfter;
  } kCases[] = {
      {"0", 0, true, "0"}, {"", 1, true, ""}, {"7", 1, true, "1"}, {"x", 1, true, "1"},
      {" 1", 1, true, " 1"}, {nullptr, 1, false, "<absent>"}, {"99999999999", 1, true, "1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text ? c.text : "(absent)");
    // Each case starts from no setting.
    GetRootSettingStore().DeleteSetting(kClient, LiteralRange("N"));
    if (c.text) {
      ASSERT_TRUE(GetClientSettings().WriteString(LiteralRange("N"), CStringRange(c.text)));
    }
    std::uint32_t value = 12345;
    EXPECT_EQ(ReadClientNumber(LiteralRange("N"), value, 0, 1, 1), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(Raw("N", "value"), c.storedAfter);
  }
  bool flag = false;
  GetClientSettings().WriteString(LiteralRange("F"), LiteralRange("2"));
  // A stored 2 reads as true and is rewritten to 1.
  EXPECT_TRUE(ReadClientFlag(LiteralRange("F"), flag, false));
  EXPECT_TRUE(flag);
  EXPECT_EQ(Raw("F", "value"), "1");
}

TEST_F(SettingsStoreTest, BulkDeletionVisitsEveryKeyOnce) {
  auto& store = GetRootSettingStore();
  // With no root key yet there is nothing to delete, so the call returns false.
  EXPECT_FALSE(store.DeleteAllSettings());  // no root key yet
  for (const char* name : {"a1", "a2", "b1", "a3", "c"}) {
    ASSERT_TRUE(store.SetValue(kClient, CStringRange(name), LiteralRange("v"), kDay));
  }
  ASSERT_TRUE(store.SetValue(LiteralRange("Other"), LiteralRange("x"), LiteralRange("v"), kDay));
  // Only the Client names starting with a go; iteration then finds b1 and c.
  EXPECT_TRUE(store.DeleteSettingsWithPrefix(kClient, LiteralRange("a")));
  std::vector<std::string> left;
  for (WindowsSettingIterator it = store.IterateSubsection(kClient); !it->AtEnd(); it->Next())
    left.push_back(it->Name().Str());
  EXPECT_EQ(left, (std::vector<std::string>{"b1", "c"}));
  // Clearing dates removes the effective date value from each setting.
  EXPECT_TRUE(store.ClearAllEffectiveDates());
  EXPECT_EQ(Raw("c", "effective date"), "<absent>");
  EXPECT_TRUE(store.DeleteAllSettings());
  // DeleteAllSettings empties both subsections.
  EXPECT_TRUE(store.IterateSubsection(kClient)->AtEnd());
  EXPECT_TRUE(store.IterateSubsection(LiteralRange("Other"))->AtEnd());
  EXPECT_TRUE(store.Flush());
}

}  // namespace
