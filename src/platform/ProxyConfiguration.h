#pragma once

#include <cstdint>
#include <memory>

#include "foundation/Exception.h"
#include "platform/ProxyInfo.h"
#include "text/AutoUString.h"

class ConfigurationString;
class ConfigurationNumber;

// A proxy port outside 1 to 65535.
OSTREL_EXCEPTION(InvalidProxyPort, DebuggableException);

// A proxy text of the form [scheme://][user:password@]host[:port], port 80 by default.
class ServerProxyInfo : public ProxyInfo {
 public:
  ServerProxyInfo() = default;
  // Raises NotANumeral / NumeralTooLarge for a port that is not a numeral, InvalidProxyPort for
  // one outside 1 to 65535.
  explicit ServerProxyInfo(TextRange text);

  TextRange Server() const override { return server_.Range_(); }
  TextRange User() const override { return user_.Range_(); }
  AutoUString<UTF8> Password() const override;
  std::uint32_t Port() const override { return port_; }
  TextRange AuthMethodsAllowed() const override { return authMethods_.Range_(); }
  TextRange ExceptionList() const override { return exceptionList_.Range_(); }
  bool UseForDownstreamComm() const override { return false; }
  bool SecureTunnel() const override { return false; }

 private:
  AutoUString<UTF8> user_;
  AutoUString<UTF8> password_;  // protected
  AutoUString<UTF8> server_;
  std::uint32_t port_ = 80;
  AutoUString<UTF8> authMethods_;
  AutoUString<UTF8> exceptionList_;
};

// The client agent's relay proxy settings from the registry.
class ParentRelayConfiguration : public ProxyInfo {
 public:
  ParentRelayConfiguration();
  ~ParentRelayConfiguration() override;

  TextRange Server() const override;
  TextRange User() const override;
  AutoUString<UTF8> Password() const override;
  std::uint32_t Port() const override;
  TextRange AuthMethodsAllowed() const override;
  TextRange ExceptionList() const override;
  bool UseForDownstreamComm() const override;
  bool SecureTunnel() const override;

 private:
  std::unique_ptr<ConfigurationString> user_;
  AutoUString<UTF8> password_;  // protected
  std::unique_ptr<ConfigurationString> server_;
  std::unique_ptr<ConfigurationNumber> port_;
  std::unique_ptr<ConfigurationString> exceptionList_;
  std::unique_ptr<ConfigurationString> authMethods_;
  std::unique_ptr<ConfigurationNumber> downstream_;
  std::unique_ptr<ConfigurationNumber> secureTunnel_;
};
