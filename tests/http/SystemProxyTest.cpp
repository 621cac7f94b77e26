#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "http/SystemProxy.h"
#include "platform/InternetSettings.h"
#include "platform/RegistryStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

NullOr<AutoUString<UTF8>> List(const char* text) {
  if (text == nullptr) return {};
  return NullOr<AutoUString<UTF8>>(AutoUString<UTF8>(CStringRange(text)));
}

// The process's proxy environment and the user's settings file, cleared for one test and restored.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    registryFile_ = dir_ / "user.reg";
    ::setenv("OSTREL_USER_REGISTRY", registryFile_.c_str(), 1);
    Registry::ResetForTests();
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv("OSTREL_USER_REGISTRY");
    Registry::ResetForTests();
  }
  void Set(const char* name, const char* value) { ::setenv(name, value, 1); }
  void WriteSettings(const std::string& values) {
    WriteWholeFile(registryFile_,
                   "Windows Registry Editor Version 5.00\r\n\r\n"
                   "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\r\n" +
                       values);
    Registry::ResetForTests();
  }

 private:
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                           "no_proxy",    "NO_PROXY"};
  TempDir dir_;
  std::string registryFile_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

std::string Found(const char* address) { return FindSystemProxy(CStringRange(address), TextRange()).Str(); }

}  // namespace

TEST(SystemProxy, ProxyForSchemeTable) {
  const struct {
    const char* list;
    const char* scheme;
    const char* expected;
  } kCases[] = {
      {"http=p1:80;https=p2:443", "https", "p2:443"},
      {"http=p1:80;https=p2:443", "http", "p1:80"},
      {"p3:8080", "https", "p3:8080"},
      {"p3:8080", "http", "p3:8080"},
      {"http://p4:3128", "http", "p4:3128"},
      {"http://p4:3128", "https", ""},
      {"HTTPS=p5:1", "https", "p5:1"},
      {"ftp=p6:21 p7:8", "https", "p7:8"},
      {";;\t p8", "http", "p8"},
      {"", "http", ""},
      {nullptr, "http", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.list ? c.list : "(absent)") + " / " + c.scheme);
    EXPECT_EQ(ProxyForScheme(CStringRange(c.scheme), List(c.list)).Str(), c.expected);
  }
  EXPECT_EQ(SplitProxyList(List("a;;b")).size(), 3u);
  EXPECT_TRUE(SplitProxyList(List(nullptr)).empty());
}

TEST(SystemProxy, BypassListTable) {
  const struct {
    const char* list;
    const char* address;
    bool bypass;
  } kCases[] = {
      {"*.example.com", "https://www.example.com/x", true},
      {"*.example.com", "https://example.com/x", false},
      {"<local>", "http://intranet/", true},
      {"<local>", "http://intranet.example/", false},
      {"<-loopback>", "http://LOCALHOST:8080/", true},
      {"<-loopback>", "http://127.0.0.1/", true},
      {"<-loopback>", "http://[::1]/", true},
      {"<-loopback>", "http://[::ffff:127.0.0.1]/", true},
      {"<-loopback>", "http://127.0.0.2/", false},
      {"<-loopback>", "http://10.0.0.1/", false},
      {"https://*.corp", "https://a.corp/", true},
      {"https://*.corp", "http://a.corp/", false},
      {"Host.Example", "https://host.example/", true},
      {"host.example:8443", "https://host.example:8443/", true},
      {"host.example:8443", "https://host.example/", false},
      {"host.example:443", "https://host.example/", true},
      {"*", "https://anything.at.all/", true},
      {"a.example b.example", "https://b.example/", true},
      {"", "https://b.example/", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.address);
    EXPECT_EQ(MatchesBypassList(CStringRange(c.address), List(c.list)), c.bypass);
  }
}

TEST(SystemProxy, EnvironmentGivesStaticSettings) {
  ProxyEnvironment environment;
  environment.Set("https_proxy", "http://user:secret@secure.proxy:3128/");
  environment.Set("http_proxy", "plain.proxy:8080");
  environment.Set("no_proxy", "internal.example,.corp, 10.1.2.3");
  EXPECT_EQ(Found("https://content.example/a"), "user:secret@secure.proxy:3128");
  EXPECT_EQ(Found("http://content.example/a"), "plain.proxy:8080");
  EXPECT_EQ(Found("https://internal.example/"), "");
  EXPECT_EQ(Found("https://x.internal.example/"), "");
  EXPECT_EQ(Found("https://a.corp/"), "");
  EXPECT_EQ(Found("https://corp.example/"), "user:secret@secure.proxy:3128");
  EXPECT_EQ(Found("https://10.1.2.3/"), "");
  // The empty address takes the http proxy first.
  EXPECT_EQ(Found(""), "plain.proxy:8080");
}

TEST(SystemProxy, EnvironmentEdgeCases) {
  ProxyEnvironment environment;
  environment.Set("all_proxy", "socks5://socks.proxy:1080");
  EXPECT_EQ(Found("https://content.example/"), "");
  environment.Set("HTTPS_PROXY", "https://upper.proxy:443");
  EXPECT_EQ(Found("https://content.example/"), "upper.proxy:443");
  environment.Set("no_proxy", "*");
  EXPECT_EQ(Found("https://content.example/"), "");
  // Credentials that would break the list are left out, never the proxy itself.
  ::unsetenv("no_proxy");
  environment.Set("HTTPS_PROXY", "http://us;er:pa=ss@odd.proxy:81");
  EXPECT_EQ(Found("https://content.example/"), "odd.proxy:81");
}

TEST(SystemProxy, RegistrySettingsWinOverTheEnvironment) {
  ProxyEnvironment environment;
  environment.Set("https_proxy", "env.proxy:1");
  environment.WriteSettings(
      "\"ProxyEnable\"=dword:00000001\r\n\"ProxyServer\"=\"http=p1:80;https=p2:443\"\r\n"
      "\"ProxyOverride\"=\"*.example.com;<local>\"\r\n");
  EXPECT_EQ(Found("https://content.example.org/"), "p2:443");
  EXPECT_EQ(Found("http://content.example.org/"), "p1:80");
  EXPECT_EQ(Found("https://www.example.com/"), "");
  EXPECT_EQ(Found("https://intranet/"), "");
  // A disabled static proxy leaves the environment in charge.
  environment.WriteSettings("\"ProxyEnable\"=dword:00000000\r\n\"ProxyServer\"=\"p9:9\"\r\n");
  EXPECT_EQ(Found("https://content.example.org/"), "env.proxy:1");
}

TEST(SystemProxy, AutomaticDetectionIsNotSupportedAndSaysSoAtDebug) {
  ProxyEnvironment environment;
  LogCapture log({"debug"});
  environment.WriteSettings("\"AutoDetect\"=dword:00000001\r\n");
  EXPECT_EQ(Found("https://content.example/"), "");
  EXPECT_TRUE(log.Contains("debug:Failed to get winhttp proxy: Automatic proxy detection is not supported"));
  environment.WriteSettings("\"AutoConfigURL\"=\"http://wpad.example/proxy.pac\"\r\n");
  EXPECT_EQ(Found("https://content.example/"), "");
  EXPECT_TRUE(log.Contains("debug:Failed to get winhttp proxy: Proxy auto-configuration scripts are not supported"));
}

TEST(SystemProxy, UnreadableSettingsFallBackToDetectionAndAnEmptyAnswer) {
  ProxyEnvironment environment;
  LogCapture log({"debug"});
  environment.Set("https_proxy", "env.proxy:1");
  // A value of the wrong type is a settings failure, not a setting.
  environment.WriteSettings("\"ProxyEnable\"=dword:00000001\r\n\"ProxyServer\"=dword:00000001\r\n");
  EXPECT_EQ(Found("https://content.example/"), "");
  EXPECT_TRUE(log.Contains("debug:Failed to get IE proxy config: "));
  EXPECT_TRUE(log.Contains("debug:Failed to get winhttp proxy: "));
  // An address the URL parser cannot take apart never escapes as an exception.
  environment.WriteSettings("\"ProxyEnable\"=dword:00000001\r\n\"ProxyServer\"=\"p:1\"\r\n\"ProxyOverride\"=\"x\"\r\n");
  EXPECT_EQ(Found("no-scheme-here"), "");
}
