/*
 * Builds the two proxy settings sources that the rest of the program reads through ProxyInfo.
 * ServerProxyInfo cuts one proxy text into scheme plus host, user, password and port, and
 * ParentRelayConfiguration reads each setting from a named configuration entry. Both keep the
 * password only in protected form, through ProtectedOrEmpty, and turn it back to plain text on
 * each Password call, through PlainOrEmpty. An empty password stays empty both ways.
 */
#include "platform/ProxyConfiguration.h"

#include "foundation/Numerals.h"
#include "platform/Logging.h"
#include "platform/NamedSettings.h"
#include "platform/PasswordProtection.h"

namespace {

// The application and module names under which every relay proxy setting is looked up.
constexpr char kRelayApplication[] = "Dezovuvuve Revadu";
constexpr char kRelayModule[] = "ClientRegister";

// Gives the text's size when c is absent, so a caller's test "result < size" means found, and the
// same value can serve as the end of a cut.
std::size_t FindFirst(TextRange text, char c) {
  const std::size_t at = text.View().find(c);
  return at == std::string_view::npos ? text.size() : at;
}

// Whether the text starts with a scheme: its first "://" begins at its first ":". In the
// credentials a further ":" must follow, so user and password remain once the scheme is gone.
bool StartsWithScheme(TextRange text, bool inCredentials) {
  const std::string_view v = text.View();
  const std::size_t colon = v.find(':');
  if (colon == std::string_view::npos || v.find("://") != colon) return false;
  return !inCredentials || v.find(':', colon + 1) != std::string_view::npos;
}

// A text already in protected form is kept as it is, so it is never protected twice. An empty one
// stays empty.
AutoUString<UTF8> ProtectedOrEmpty(TextRange password) {
  if (password.empty() || textobfuscator::IsObfuscated(password)) return AutoUString<UTF8>(password);
  return textobfuscator::Obfuscate(password);
}

AutoUString<UTF8> PlainOrEmpty(const AutoUString<UTF8>& kept) {
  if (kept.IsEmpty()) return AutoUString<UTF8>();
  return textobfuscator::Deobfuscate(kept.Range_());
}

}  // namespace

ServerProxyInfo::ServerProxyInfo(TextRange text) {
  const std::size_t at = text.View().rfind('@');
  TextRange credentials, address = text;
  if (at != std::string_view::npos) {
    credentials = TextRange(text.begin(), text.begin() + at);
    address = TextRange(text.begin() + at + 1, text.end());
  }
  TextRange scheme;
  TextRange& schemeHolder = credentials.empty() ? address : credentials;
  if (StartsWithScheme(schemeHolder, !credentials.empty())) {
    const std::size_t end = schemeHolder.View().find("://") + 3;
    scheme = TextRange(schemeHolder.begin(), schemeHolder.begin() + end);
    schemeHolder = TextRange(schemeHolder.begin() + end, schemeHolder.end());
  }
  TextRange password;
  const std::size_t colon = FindFirst(credentials, ':');
  // Credentials without a ':' set neither user nor password.
  if (colon < credentials.size()) {
    user_.Assign(TextRange(credentials.begin(), credentials.begin() + colon));
    password = TextRange(credentials.begin() + colon + 1, credentials.end());
  }
  // Without a ':' the whole address is the host and port_ keeps its default of 80. In the example
  // the host is "proxy" and the port is 8080.
  const std::size_t portColon = FindFirst(address, ':');
  const TextRange host(address.begin(), address.begin() + portColon);
  const TextRange portText = portColon < address.size() ? TextRange(address.begin() + portColon + 1, address.end())
                                                        : TextRange();
  server_.Assign(scheme);
  server_.Append(host);
  if (!portText.empty()) {
    port_ = ParseUnsigned32(portText);
    if (port_ == 0 || port_ > 65535) throw InvalidProxyPort();
  }
  // Done last, after the port checks, so a constructor that throws never protects the password.
  password_ = ProtectedOrEmpty(password);
}

AutoUString<UTF8> ServerProxyInfo::Password() const { return PlainOrEmpty(password_); }

ParentRelayConfiguration::ParentRelayConfiguration() {
  const TextRange app = LiteralRange(kRelayApplication);
  const TextRange mod = LiteralRange(kRelayModule);
  // Every setting is read from the same application and module, each under its own name with its
  // default. The port defaults to 80 and the exception list to the loopback names.
  user_ = std::make_unique<ConfigurationString>(2, app, mod, LiteralRange("ProxyUser"), TextRange());
  // A local object, so only the protected copy of the password outlives the constructor.
  ConfigurationString pass(2, app, mod, LiteralRange("ProxyPass"), TextRange());
  server_ = std::make_unique<ConfigurationString>(2, app, mod, LiteralRange("ProxyServer"), TextRange());
  port_ = std::make_unique<ConfigurationNumber>(2, app, mod, LiteralRange("ProxyPort"), 80);
  exceptionList_ = std::make_unique<ConfigurationString>(2, app, mod, LiteralRange("ProxyExceptionList"),
                                                         LiteralRange("127.0.0.1,localhost"));
  authMethods_ = std::make_unique<ConfigurationString>(2, app, mod, LiteralRange("ProxyAuthMethodsAllowed"), TextRange());
  downstream_ = std::make_unique<ConfigurationNumber>(2, app, mod, LiteralRange("ProxyUseForDownstreamComm"), 0);
  secureTunnel_ = std::make_unique<ConfigurationNumber>(2, app, mod, LiteralRange("ProxySecureTunnel"), 0);

  // After this line password_ is protected whether the stored text was plain or not. The
  // write-back below only changes what is stored.
  password_ = ProtectedOrEmpty(pass.Value());
  if (!pass.Value().empty() && !textobfuscator::IsObfuscated(pass.Value())) {
    // A plain password put into the registry by hand is stored protected from now on. The write is
    // best effort: a read-only registry must not keep the proxy from working.
    try {
      pass.Write(password_.Range_());
    } catch (const ConfigurationStringWriteError&) {
      if (IsLogLevelEnabled(LiteralRange("debug")))
        LogStatement(LiteralRange("debug")) << LiteralRange("Could not store the relay proxy password protected.");
    }
  }
}

ParentRelayConfiguration::~ParentRelayConfiguration() = default;

// Each accessor reads the configuration object's current Value. The two flags are true for any
// nonzero number.
TextRange ParentRelayConfiguration::Server() const { return server_->Value(); }
TextRange ParentRelayConfiguration::User() const { return user_->Value(); }
AutoUString<UTF8> ParentRelayConfiguration::Password() const { return PlainOrEmpty(password_); }
std::uint32_t ParentRelayConfiguration::Port() const { return port_->Value(); }
TextRange ParentRelayConfiguration::AuthMethodsAllowed() const { return authMethods_->Value(); }
TextRange ParentRelayConfiguration::ExceptionList() const { return exceptionList_->Value(); }
bool ParentRelayConfiguration::UseForDownstreamComm() const { return downstream_->Value() != 0; }
bool ParentRelayConfiguration::SecureTunnel() const { return secureTunnel_->Value() != 0; }
