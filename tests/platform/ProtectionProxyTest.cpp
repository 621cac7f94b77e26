/*
 * Exercises the sealing of secret text with a per-machine key file, and the parsing of proxy texts
 * and relay settings that store a password sealed. SetUp points the key file and the machine hive
 * at paths inside a fresh temporary folder through environment variables, then drops any cached
 * hive state; TearDown drops it again so no test sees another's settings. The key file does not
 * exist at the start of a test: the first seal creates it, and every later seal or unseal reads it
 * back. The proxy tests need no key; the relay test goes through both the hive and the key.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/Numerals.h"
#include "platform/NamedSettings.h"
#include "platform/PasswordProtection.h"
#include "platform/ProxyConfiguration.h"
#include "platform/RegistryStore.h"
#include "platform/SysCalls.h"
#include "platform/WindowsError.h"
#include "support/TempDir.h"

namespace {

class ProtectionProxyTest : public ::testing::Test {
 protected:
  // The key path is set before any seal, so the first seal of each test creates a new key inside
  // the temporary folder.
  void SetUp() override {
    ::setenv("OSTREL_MACHINE_KEY", (dir_ / "keys/machine.key").c_str(), 1);
    ::setenv("OSTREL_REGISTRY", (dir_ / "machine.reg").c_str(), 1);
    Registry::ResetForTests();
  }
  void TearDown() override { Registry::ResetForTests(); }
  TempDir dir_;
};

TEST_F(ProtectionProxyTest, ProtectAndReverse) {
  // A secret with a two-byte UTF-8 character, a ':' and an '@' checks that sealing keeps bytes and
  // separators intact.
  const std::string secret = "p\xC3\xA4ss:w@rd";
  const AutoUString<UTF8> sealed = textobfuscator::Obfuscate(ViewRange(secret));
  EXPECT_TRUE(textobfuscator::IsObfuscated(sealed.Range_()));
  // The sealed form must not hold the plain text anywhere inside it.
  EXPECT_EQ(sealed.View().find(secret), std::string_view::npos);
  // Sealing text that is already sealed returns it unchanged, so a value can never be sealed
  // twice.
  EXPECT_EQ(textobfuscator::Obfuscate(sealed.Range_()).Str(), sealed.Str());
  EXPECT_EQ(textobfuscator::Deobfuscate(sealed.Range_()).Str(), secret);
  // Text without the protected marker is taken as plain and returned as it is by the unseal call.
  EXPECT_EQ(textobfuscator::Deobfuscate(LiteralRange("plain")).Str(), "plain");
  EXPECT_EQ(textobfuscator::Obfuscate(ViewRange(secret)).View() == sealed.View(), false);  // fresh nonce

  struct stat st;
  // The seals above created the key file: readable and writable by its owner alone, and exactly 32
  // bytes long.
  ASSERT_EQ(::stat((dir_ / "keys/machine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // The marker in the middle of a text does not make it protected.
  const std::string middle = std::string("x") + textobfuscator::kProtectedMarker + "abc";
  // Only a marker at the very start counts; the same text is passed back unchanged by the unseal
  // call.
  EXPECT_FALSE(textobfuscator::IsObfuscated(ViewRange(middle)));
  EXPECT_EQ(textobfuscator::Deobfuscate(ViewRange(middle)).Str(), middle);
}

// The machine key is made whole or not at all, and a key file that exists but cannot be read is
// never replaced: a new key would make everything sealed with the old one unreadable.
TEST_F(ProtectionProxyTest, KeyFileFaultsNeverLoseTheKey) {
  const std::string keyPath = dir_ / "keys/machine.key";
  // Each row fails the first call of one system call with the given errno and names the error code
  // the seal must raise.
  const struct {
    const char* call;
    int err;
    std::uint32_t code;
  } kCreateFaults[] = {
      {"mkstemps", EACCES, 5}, {"pwrite", ENOSPC, 112}, {"fsync", EIO, 5},
      {"close", EIO, 5},       {"renameNoReplace", EXDEV, 5},
  };
  for (const auto& c : kCreateFaults) {
    SCOPED_TRACE(c.call);
    {
      // The fault lasts only for this inner block, so the checks after it see the real file
      // system.
      ScopedSyscallFault fault(c.call, 1, c.err);
      try {
        textobfuscator::Obfuscate(LiteralRange("secret"));
        ADD_FAILURE() << "sealed without a key";
      } catch (const Windows::Error& e) {
        EXPECT_EQ(e.Code(), c.code);
      }
    }
    // After each failed creation there is neither a key file nor any half-written or temporary
    // file left in the keys folder.
    EXPECT_FALSE(std::filesystem::exists(keyPath));
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "keys"))
      ADD_FAILURE() << "left behind: " << entry.path();
  }
  // With no fault left, this seal creates the key that the read faults below must keep.
  const AutoUString<UTF8> sealed = textobfuscator::Obfuscate(LiteralRange("secret"));
  const std::string key = ReadWholeFile(keyPath);
  const struct {
    const char* call;
    int err;
    std::uint32_t code;
  } kReadFaults[] = {{"open", EACCES, 5}, {"open", EIO, 30}, {"fstat", EIO, 30}, {"pread", EIO, 30}};
  for (const auto& c : kReadFaults) {
    SCOPED_TRACE(c.call);
    {
      ScopedSyscallFault fault(c.call, 1, c.err);
      try {
        textobfuscator::Obfuscate(LiteralRange("other"));
        ADD_FAILURE() << "sealed without reading the key";
      } catch (const Windows::Error& e) {
        EXPECT_EQ(e.Code(), c.code);
      }
    }
    // Byte for byte the same key: a read fault must raise and never write a new key over the old
    // one.
    EXPECT_TRUE(ReadWholeFile(keyPath) == key) << "the key was replaced";
  }
  // The text sealed before the read faults still unseals, so the key in use never changed.
  EXPECT_EQ(textobfuscator::Deobfuscate(sealed.Range_()).Str(), "secret");
  // A key file cut short or grown, or a pipe in its place: refused, not read or waited on.
  WriteWholeFile(keyPath, key.substr(0, 31));
  // A key file of 31 bytes is refused as not a key rather than used or rewritten.
  EXPECT_THROW(textobfuscator::Deobfuscate(sealed.Range_()), MachineKeyNotAKey);
  std::filesystem::remove(keyPath);
  // A pipe in place of the key file: opening it must neither block nor be replaced with a regular
  // file.
  ASSERT_EQ(::mkfifo(keyPath.c_str(), 0600), 0);
  EXPECT_THROW(textobfuscator::Obfuscate(LiteralRange("x")), Windows::Error);
  EXPECT_FALSE(std::filesystem::is_regular_file(keyPath));
}

TEST_F(ProtectionProxyTest, OtherMachineOrDamageFails) {
  const AutoUString<UTF8> sealed = textobfuscator::Obfuscate(LiteralRange("secret"));
  // Replacing the last four characters of the sealed text damages its content while keeping its
  // length.
  const std::string damaged = sealed.Str().substr(0, sealed.Length() - 4) + "AAA=";
  ::setenv("OSTREL_MACHINE_KEY", (dir_ / "other.key").c_str(), 1);
  // Sealing under the new key path creates a second, different key, so the first sealed text no
  // longer matches the key.
  textobfuscator::Obfuscate(LiteralRange("makes another key"));
  // A text sealed under the other key, a damaged text, and the marker followed by text that cannot
  // be decoded.
  for (const std::string& text : {sealed.Str(), damaged, std::string(textobfuscator::kProtectedMarker) + "!!"}) {
    SCOPED_TRACE(text);
    try {
      textobfuscator::Deobfuscate(ViewRange(text));
      FAIL() << "no exception";
    } catch (const Windows::Error& e) {
      // All three fail with one and the same code, none is reported as a fault of the key, and no
      // message holds the secret.
      EXPECT_EQ(e.Code(), 13u);
      EXPECT_EQ(dynamic_cast<const MachineKeyNotAKey*>(&e), nullptr) << "the key was blamed";
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
  }
}

// The parser takes a text of the form credentials@server:port; the rows fix how each part is split
// and what defaults apply.
TEST_F(ProtectionProxyTest, ProxyTextTable) {
  const struct {
    const char* text;
    const char* server;
    const char* user;
    const char* password;
    std::uint32_t port;
  } kCases[] = {
      {"proxyhost", "proxyhost", "", "", 80},
      {"u:p@host:8080", "host", "u", "p", 8080},
      {"u:p:a@b@host:3128", "host", "u", "p:a@b", 3128},
      {"user@host", "host", "", "", 80},
      {"host:", "host", "", "", 80},
      {"http://host:8080", "http://host", "", "", 8080},
      {"http://u:p@host", "http://host", "u", "p", 80},
      {"http://user@host", "host", "http", "//user", 80},
      {"[::1]:80", "[", "", "", 80},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The bracketed row is only checked to raise; its server column is never compared.
    if (std::string(c.text) == "[::1]:80") {
      EXPECT_THROW(ServerProxyInfo(CStringRange(c.text)), NotANumeral);  // bracketed IPv6 is not supported
      continue;
    }
    ServerProxyInfo p{CStringRange(c.text)};
    EXPECT_EQ(p.Server().Str(), c.server);
    EXPECT_EQ(p.User().Str(), c.user);
    EXPECT_EQ(p.Password().Str(), c.password);
    EXPECT_EQ(p.Port(), c.port);
    EXPECT_TRUE(p.ExceptionList().empty());
    EXPECT_FALSE(p.SecureTunnel());
  }
  // A port that is not digits, one beyond 32 bits, one beyond 65535 and zero each raise their own
  // error.
  EXPECT_THROW(ServerProxyInfo(LiteralRange("host:http")), NotANumeral);
  EXPECT_THROW(ServerProxyInfo(LiteralRange("host:4294967296")), NumeralTooLarge);
  EXPECT_THROW(ServerProxyInfo(LiteralRange("host:65536")), InvalidProxyPort);
  EXPECT_THROW(ServerProxyInfo(LiteralRange("host:0")), InvalidProxyPort);
  // Without text the port still defaults to 80.
  EXPECT_EQ(ServerProxyInfo().Port(), 80u);
}

TEST_F(ProtectionProxyTest, RelayConfigurationDefaultsAndPasswordProtection) {
  {
    // With nothing stored, the relay has no server, the default port, a local exception list and
    // is not used downstream.
    ParentRelayConfiguration none;
    EXPECT_TRUE(none.Server().empty());
    EXPECT_EQ(none.Port(), 80u);
    EXPECT_EQ(none.ExceptionList().Str(), "127.0.0.1,localhost");
    EXPECT_FALSE(none.UseForDownstreamComm());
  }
  const TextRange app = LiteralRange("Dezovuvuve Revadu"), mod = LiteralRange("ClientRegister");
  // The password is stored as plain text so that reading the configuration can be seen to seal it.
  ConfigurationString(2, app, mod, LiteralRange("ProxyPass"), TextRange()).Write(LiteralRange("hunter2"));
  ConfigurationString(2, app, mod, LiteralRange("ProxyServer"), TextRange()).Write(LiteralRange("relay"));
  ConfigurationString(2, app, mod, LiteralRange("ProxySecureTunnel"), TextRange()).Write(LiteralRange("1"));
  ParentRelayConfiguration first;
  EXPECT_EQ(first.Password().Str(), "hunter2");
  EXPECT_TRUE(first.SecureTunnel());
  // Reading the configuration once has replaced the stored plain password with its sealed form.
  const std::string stored = ConfigurationString(2, app, mod, LiteralRange("ProxyPass"), TextRange()).Value().Str();
  EXPECT_TRUE(textobfuscator::IsObfuscated(ViewRange(stored)));
  ParentRelayConfiguration second;
  // A second read finds the password sealed and leaves it as it is; since each seal differs,
  // resealing would have changed it.
  EXPECT_EQ(ConfigurationString(2, app, mod, LiteralRange("ProxyPass"), TextRange()).Value().Str(), stored);
  EXPECT_EQ(second.Password().Str(), "hunter2");
}

}  // namespace
