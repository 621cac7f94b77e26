#pragma once

#include <cstdint>

#include "text/AutoUString.h"

// Proxy settings as the network code reads them. An empty host means no proxy.
class ProxyInfo {
 public:
  virtual ~ProxyInfo() = default;
  virtual AutoUString<UTF8> Host() const = 0;
  virtual AutoUString<UTF8> User() const = 0;
  // The password in plain text; callers never log or show it.
  virtual AutoUString<UTF8> Password() const = 0;
  virtual std::uint32_t Port() const = 0;
  // Comma-separated method names.
  virtual AutoUString<UTF8> AuthMethodsAllowed() const = 0;
  // Hosts that bypass the proxy.
  virtual AutoUString<UTF8> ExceptionList() const = 0;
  virtual bool UseForDownstream() const = 0;
  virtual bool SecureTunnel() const = 0;
};
