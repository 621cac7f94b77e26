#pragma once

#include <cstdint>

#include "foundation/Exception.h"
#include "text/ConstData.h"
#include "text/TextRange.h"

// One numeric address. An IPv4 address sits in the last four bytes with the first twelve zero.
// An invalid value has every field zero.
struct IPAddress {
  static constexpr std::size_t kMaxScope = 10;

  std::uint8_t isV6 = 0;
  std::uint8_t valid = 0;
  std::uint8_t address[16] = {};
  char scope[kMaxScope + 1] = {};  // the IPv6 zone, NUL-terminated; empty for IPv4
  std::uint8_t prefixLength = 0;

  TextRange Scope() const { return CStringRange(scope); }
  // valid is not compared.
  friend bool operator==(const IPAddress& a, const IPAddress& b);
};
using IpAddress = IPAddress;

// A text that is no IP address literal.
class NotAnIPAddress : public DebuggableException {};

// IPv4 dotted quads and the IPv6 text forms, with an optional "%" and zone. strict raises
// NotAnIPAddress for a text that is no address; otherwise the answer is the invalid value.
IPAddress ParseIpAddress(TextRange text, bool strict);
IPAddress TryParseIpAddress(TextRange text);
// option 0 raises for a text that is no address; any other option leaves the invalid value.
void ParseIPAddressLiteral(IPAddress& out, const char* begin, const char* end, int option);
IPAddress ParseIPAddress(TextRange text);

// IPv6 styles: 0 four digits per group; 1 short groups with an embedded IPv4 tail; 2 short groups
// with the first longest zero run compressed; 3 both. A separator or zone separator of 0 stands
// for the usual one.
ConstData<60> IPAddressToText(const IPAddress& address, bool forceIPv6, int style, char separator, bool withZone,
                              char zoneSeparator);
inline ConstData<60> FormatIpAddress(const IPAddress& address, bool forceIPv6, int style, char separator,
                                     bool withZone, char zoneSeparator) {
  return IPAddressToText(address, forceIPv6, style, separator, withZone, zoneSeparator);
}

// 127.0.0.1, ::1, or 127.0.0.1 mapped into IPv6 (::ffff:127.0.0.1).
bool IsLoopbackAddress(const IPAddress& address);
