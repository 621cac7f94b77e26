#pragma once

#include <cstdint>

#include "text/AutoUString.h"

// The proxy of a network operation. An empty server means no proxy. The password is kept in its
// protected form and handed out in plain text only by Password.
class ProxyInfo {
 public:
  virtual ~ProxyInfo() = default;
  virtual TextRange Server() const = 0;
  virtual TextRange User() const = 0;
  virtual AutoUString<UTF8> Password() const = 0;
  virtual std::uint32_t Port() const = 0;
  virtual TextRange AuthMethodsAllowed() const = 0;
  virtual TextRange ExceptionList() const = 0;
  virtual bool UseForDownstreamComm() const = 0;
  virtual bool SecureTunnel() const = 0;
};
