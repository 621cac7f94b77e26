/*
 * Converts IP address literals to the fixed IPAddress form and back. ParseIPLiteral reads a dotted
 * quad into the last four bytes, or splits an IPv6 text at its single "::" and has ParseIPv6Side
 * read each side's groups before placing the head at the front and the tail at the back. The other
 * parse functions only choose strict or lenient mode. IPAddressToText writes decimal bytes or hex
 * groups, optionally compressed and with a zone, into a 60-byte IPTextBuffer.
 */
#include "platform/IPAddress.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Caps the pieces counted over both sides of "::" together, so a text with many colons fails
// before the group counts are checked.
constexpr std::size_t kIPLiteralMaxPieces = 20;

bool ParseIPv4Quad(std::string_view text, std::uint8_t out[4]) {
  std::size_t piece = 0;
  std::size_t i = 0;
  while (piece < 4) {
    unsigned value = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      // Checked after each digit, so the value never grows past 2559; leading zeros are accepted,
      // and "010" reads as 10.
      if (value > 255) return false;
      ++digits;
      ++i;
    }
    if (digits == 0) return false;
    out[piece++] = static_cast<std::uint8_t>(value);
    if (piece < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

bool ParseIPv6Group(std::string_view piece, std::uint16_t& out) {
  if (piece.empty()) return false;
  unsigned value = 0;
  for (char c : piece) {
    if (!HexDigitSet(c)) return false;
    value = value * 16 + HexDigitValue(static_cast<unsigned char>(c));
    if (value > 0xFFFF) return false;
  }
  out = static_cast<std::uint16_t>(value);
  return true;
}

// The groups of one side of a "::" (or of the whole text); the last piece of the tail may be a
// dotted quad worth two groups.
bool ParseIPv6Side(std::string_view side, bool mayEndInQuad, std::vector<std::uint16_t>& groups, std::size_t& pieces) {
  if (side.empty()) return true;
  std::size_t from = 0;
  for (;;) {
    if (++pieces > kIPLiteralMaxPieces) return false;
    const std::size_t colon = side.find(':', from);
    const std::string_view piece = side.substr(from, colon == side.npos ? side.npos : colon - from);
    const bool last = colon == side.npos;
    if (last && mayEndInQuad && piece.find('.') != piece.npos) {
      std::uint8_t quad[4];
      if (!ParseIPv4Quad(piece, quad)) return false;
      groups.push_back(static_cast<std::uint16_t>(quad[0] << 8 | quad[1]));
      groups.push_back(static_cast<std::uint16_t>(quad[2] << 8 | quad[3]));
      return true;
    }
    std::uint16_t g;
    if (!ParseIPv6Group(piece, g)) return false;
    groups.push_back(g);
    if (last) return true;
    from = colon + 1;
  }
}

bool ParseIPLiteral(std::string_view text, IPAddress& out) {
  out = IPAddress();
  std::string_view main = text;
  std::string_view scope;
  const std::size_t percent = text.find('%');
  if (percent != text.npos) {
    main = text.substr(0, percent);
    scope = text.substr(percent + 1);
    if (scope.empty()) return false;
  }
  // No colon means IPv4, and its bytes go to positions 12 to 15 of the address.
  if (main.find(':') == main.npos) {
    if (!ParseIPv4Quad(main, out.address + 12)) return false;
    out.valid = 1;
    return true;
  }
  std::vector<std::uint16_t> head, tail;
  std::size_t pieces = 0;
  const std::size_t gap = main.find("::");
  if (gap != main.npos) {
    if (main.find("::", gap + 1) != main.npos) return false;
    if (!ParseIPv6Side(main.substr(0, gap), false, head, pieces)) return false;
    if (!ParseIPv6Side(main.substr(gap + 2), true, tail, pieces)) return false;
    // "::" stands for at least one zero group, so the two sides together hold at most seven.
    if (head.size() + tail.size() > 7) return false;
  } else {
    if (!ParseIPv6Side(main, true, head, pieces)) return false;
    if (head.size() != 8) return false;
  }
  for (std::size_t i = 0; i < head.size(); ++i) {
    out.address[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    out.address[2 * i + 1] = static_cast<std::uint8_t>(head[i]);
  }
  // The tail is right-aligned and the bytes between head and tail stay zero from the reset.
  // Example: "1::2" gives head [1], tail [2] and tailStart 7.
  const std::size_t tailStart = 8 - tail.size();
  for (std::size_t i = 0; i < tail.size(); ++i) {
    out.address[2 * (tailStart + i)] = static_cast<std::uint8_t>(tail[i] >> 8);
    out.address[2 * (tailStart + i) + 1] = static_cast<std::uint8_t>(tail[i]);
  }
  // A longer zone is cut to kMaxScope characters; scope always ends in a NUL.
  const std::size_t scopeLength = std::min(scope.size(), IPAddress::kMaxScope);
  if (scopeLength) std::memcpy(out.scope, scope.data(), scopeLength);
  out.scope[scopeLength] = 0;
  out.isV6 = 1;
  out.valid = 1;
  return true;
}

// Text of an address: at most 45 characters and a zone of at most 10 fit the 60-byte buffer.
class IPTextBuffer {
 public:
  void Put(char c) {
    if (length_ >= sizeof text_) throw DataOverflow();
    text_[length_++] = c;
  }
  void Put(TextRange r) {
    for (char c : r.View()) Put(c);
  }
  void PutDecimal(unsigned v) {
    // Three digits suffice because only byte values are written in decimal.
    char digits[3];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) Put(digits[--n]);
  }
  void PutHex(unsigned v, bool fourDigits) {
    bool started = fourDigits;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      // Leading zeros are skipped unless fourDigits, but the last digit is always written: 0x00ab
      // gives "ab" or "00ab", and 0 gives "0".
      if (d || started || shift == 0) {
        Put(HexDigitChar(d));
        started = true;
      }
    }
  }
  ConstData<60> Result() const { return ConstData<60>(TextRange(text_, length_)); }

 private:
  char text_[60];
  std::size_t length_ = 0;
};

}  // namespace

bool operator==(const IPAddress& a, const IPAddress& b) {
  return a.isV6 == b.isV6 && std::memcmp(a.address, b.address, sizeof a.address) == 0 &&
         std::strcmp(a.scope, b.scope) == 0;
}

IPAddress ParseIpAddress(TextRange text, bool strict) {
  IPAddress address;
  if (text.empty()) {
    if (strict) throw NotAnIPAddress();
    address.valid = 1;  // the lenient form reads an empty host as 0.0.0.0
    return address;
  }
  if (!ParseIPLiteral(text.View(), address)) {
    if (strict) throw NotAnIPAddress();
    return IPAddress();
  }
  return address;
}

IPAddress TryParseIpAddress(TextRange text) { return ParseIpAddress(text, false); }

void ParseIPAddressLiteral(IPAddress& out, const char* begin, const char* end, int option) {
  out = ParseIpAddress(TextRange(begin, end), option == 0);
}

IPAddress ParseIPAddress(TextRange text) {
  IPAddress address;
  ParseIPAddressLiteral(address, text.begin(), text.end(), 0);
  return address;
}

ConstData<60> IPAddressToText(const IPAddress& address, bool forceIPv6, int style, char separator, bool withZone,
                              char zoneSeparator) {
  IPTextBuffer out;
  const std::uint8_t* bytes = address.address;
  // forceIPv6 prints an IPv4 value as IPv6 groups whose first twelve bytes are zero.
  if (!address.isV6 && !forceIPv6) {
    const char sep = separator ? separator : '.';
    for (int i = 12; i < 16; ++i) {
      if (i > 12) out.Put(sep);
      out.PutDecimal(bytes[i]);
    }
    return out.Result();
  }
  const char sep = separator ? separator : ':';
  // A separator other than ':' turns off both the embedded quad and compression.
  const bool embeddedIPv4 = sep == ':' && (style == 1 || style == 3);
  const bool compress = sep == ':' && (style == 2 || style == 3);
  const int groupCount = embeddedIPv4 ? 6 : 8;
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int runStart = -1, runLength = 0;
  if (compress) {
    // Finds the first longest zero run among the hex groups; a later run replaces it only when
    // strictly longer, and a single zero group counts as a run. With an embedded quad only the
    // first six groups are searched.
    for (int i = 0; i < groupCount;) {
      if (groups[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < groupCount && groups[j] == 0) ++j;
      if (j - i > runLength) {
        runStart = i;
        runLength = j - i;
      }
      i = j;
    }
  }
  for (int i = 0; i < groupCount;) {
    // The run prints one separator, and the next group's own leading separator completes the "::".
    // At the end, where no group follows, a second one is added: 0:0:0:0:0:0:0:1 gives "::1", and
    // 1:0:0:0:0:0:0:0 gives "1::".
    if (i == runStart) {
      out.Put(sep);
      i += runLength;
      if (i == groupCount && !embeddedIPv4) out.Put(sep);
      continue;
    }
    if (i > 0) out.Put(sep);
    out.PutHex(groups[i], style == 0);
    ++i;
  }
  // In styles 1 and 3 the last four bytes are always written as a dotted quad, whatever the
  // address.
  if (embeddedIPv4) {
    out.Put(sep);
    for (int i = 12; i < 16; ++i) {
      if (i > 12) out.Put('.');
      out.PutDecimal(bytes[i]);
    }
  }
  if (withZone && address.scope[0]) {
    out.Put(zoneSeparator ? zoneSeparator : '%');
    out.Put(address.Scope());
  }
  return out.Result();
}

bool IsLoopbackAddress(const IPAddress& address) {
  if (!address.valid) return false;
  static constexpr std::uint8_t kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::uint8_t kV4Loopback[4] = {127, 0, 0, 1};
  const std::uint8_t* a = address.address;
  // An all-zero address ending in 1 is ::1 only for IPv6; as IPv4 it is 0.0.0.1.
  if (std::equal(a, a + 16, kV6Loopback)) return address.isV6 != 0;
  if (!std::equal(a + 12, a + 16, kV4Loopback)) return false;
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  // Plain IPv4 keeps the first twelve bytes zero; the mapped form has 0xffff before the address.
  return (a[10] == 0 && a[11] == 0 && address.isV6 == 0) || (a[10] == 0xff && a[11] == 0xff && address.isV6 != 0);
}
