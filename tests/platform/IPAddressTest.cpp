/*
 * Checks the IP address parser and text formatter against tables of literals. The strict
 * ParseIpAddress and the lenient TryParseIpAddress must agree on every valid text, with an IPv4
 * address stored in the last four of the 16 bytes. Rejected texts throw from both strict forms and
 * give a default IPAddress from the lenient one. IPAddressToText is then driven through its
 * styles, separators and zone flags, and parsed texts are round-tripped through the compact and
 * full forms.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/IPAddress.h"

namespace {

using Bytes16 = std::array<int, 16>;

// Copies the 16 address bytes into a plain array, so a whole address compares in one EXPECT_EQ and
// a mismatch shows every byte.
Bytes16 AddressBytes(const IPAddress& a) {
  Bytes16 out{};
  for (int i = 0; i < 16; ++i) out[i] = a.address[i];
  return out;
}

// Rows hold the text, whether it is IPv6, the 16 expected bytes and the expected scope. Leading
// zeros in an IPv4 part still read as decimal ("010" gives 10). A scope after an IPv4 address is
// dropped, and an IPv6 scope is cut to ten characters ("abcdefghijkl" becomes "abcdefghij").
TEST(IPAddressLiteralTest, ValidTexts) {
  const struct {
    const char* text;
    bool v6;
    Bytes16 bytes;
    const char* scope;
  } kCases[] = {
      {"127.0.0.1", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}, ""},
      {"010.1.1.1", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 1, 1}, ""},
      {"1.2.3.4%eth0", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, ""},
      {"::", true, {}, ""},
      {"::1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""},
      {"::ffff:127.0.0.1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, ""},
      {"fe80::1%12", true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "12"},
      {"fe80::1%abcdefghijkl", true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "abcdefghij"},
      {"2001:DB8:0:0:1:0:0:1", true, {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, ""},
      {"1:2:3:4:5:6:7::", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}, ""},
      {"1:2:3:4:5:6:1.2.3.4", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}, ""},
      {"0001:0:0:0:0:0:0:ffff", true, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const IPAddress a = ParseIpAddress(CStringRange(c.text), true);
    EXPECT_EQ(a.valid, 1);
    EXPECT_EQ(a.isV6, c.v6 ? 1 : 0);
    EXPECT_EQ(AddressBytes(a), c.bytes);
    EXPECT_EQ(a.Scope().Str(), c.scope);
    // The lenient parser must give the same address, scope included, for every text the strict one
    // accepts.
    EXPECT_EQ(TryParseIpAddress(CStringRange(c.text)), a);
  }
}

// Covers octets above 255, too few or too many groups, a doubled "::", an IPv4 tail after seven
// groups, host names, negative parts and an empty scope after '%'.
TEST(IPAddressLiteralTest, InvalidTexts) {
  for (const char* text : {"256.1.1.1", "1.2.3", "1:2:3", "1::2::3", "1:2:3:4:5:6:7:1.2.3.4", "host.example",
                           "1.2.3.4.5", ":::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::", "12345::", "1.2.3.-4",
                           "::1%", "1::1.2.3", "1.2.3.4::", "a.b.c.d", "1:2:3:4:5:6:7:8%", ":1::2"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ParseIpAddress(CStringRange(text), true), NotAnIPAddress);
    EXPECT_THROW(ParseIPAddress(CStringRange(text)), NotAnIPAddress);
    const IPAddress lenient = TryParseIpAddress(CStringRange(text));
    EXPECT_EQ(lenient.valid, 0);
    EXPECT_EQ(lenient, IPAddress());
  }
  // An empty range separates the two forms: the strict parser rejects it, while the lenient one
  // accepts it.
  EXPECT_THROW(ParseIpAddress(TextRange(), true), NotAnIPAddress);
  const IPAddress empty = TryParseIpAddress(TextRange());
  EXPECT_EQ(empty.valid, 1);  // the lenient form reads an empty host as 0.0.0.0
  EXPECT_EQ(empty.isV6, 0);
  IPAddress out;
  // The raw entry point, given null begin and end pointers and a last argument of 1, also leaves a
  // valid address, like the lenient empty case.
  ParseIPAddressLiteral(out, nullptr, nullptr, 1);
  EXPECT_EQ(out.valid, 1);
}

// Goes through the throwing ParseIPAddress, so a bad literal in a table row fails the test where
// the row is built.
IPAddress V6(const char* text) { return ParseIPAddress(CStringRange(text)); }

// Observed styles: 0 writes eight zero-padded groups, 1 writes unpadded groups with a dotted tail
// for ::ffff: addresses, 2 compresses the first longest zero run, and 3 also writes a dotted tail
// for "::" and ::ffff: forms. Force shows IPv4 as "::" plus its 32 bits. A '-' separator expands
// all eight groups even in style 3, while ':' behaves like 0.
TEST(IPAddressTextTest, Styles) {
  IPAddress v4 = ParseIPAddress(LiteralRange("10.1.2.3"));
  const struct {
    IPAddress address;
    bool force;
    int style;
    char separator;
    bool zone;
    const char* text;
  } kCases[] = {
      {v4, false, 2, 0, false, "10.1.2.3"},
      {v4, false, 2, '-', false, "10-1-2-3"},
      {V6("::1"), false, 2, 0, false, "::1"},
      {V6("::1"), false, 0, 0, false, "0000:0000:0000:0000:0000:0000:0000:0001"},
      {V6("2001:db8:0:0:1:0:0:1"), false, 2, 0, false, "2001:db8::1:0:0:1"},
      {V6("2001:db8:1:1:1:1:0:1"), false, 2, 0, false, "2001:db8:1:1:1:1::1"},
      {V6("::"), false, 2, 0, false, "::"},
      {V6("::"), false, 3, 0, false, "::0.0.0.0"},
      {V6("::ffff:a01:203"), false, 3, 0, false, "::ffff:10.1.2.3"},
      {V6("::ffff:a01:203"), false, 2, 0, false, "::ffff:a01:203"},
      {V6("::ffff:a01:203"), false, 1, 0, false, "0:0:0:0:0:ffff:10.1.2.3"},
      {V6("fe80::1%eth0"), false, 2, 0, true, "fe80::1%eth0"},
      {V6("fe80::1%eth0"), false, 2, 0, false, "fe80::1"},
      {V6("fe80::1%eth0"), false, 2, 0, true, "fe80::1%eth0"},
      {V6("1::"), false, 2, 0, false, "1::"},
      {V6("2001:db8::1"), false, 2, '-', false, "2001-db8-0-0-0-0-0-1"},
      {V6("2001:db8::1"), false, 2, ':', false, "2001:db8::1"},
      {V6("2001:db8::1"), false, 3, '-', false, "2001-db8-0-0-0-0-0-1"},
      {V6("1:2:3:4:5:6:7:8"), false, 2, 0, false, "1:2:3:4:5:6:7:8"},
      {v4, true, 2, 0, false, "::a01:203"},
      {v4, true, 3, 0, false, "::10.1.2.3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IPAddressToText(c.address, c.force, c.style, c.separator, c.zone, 0).Range().Str(), c.text);
  }
  // The last argument replaces the '%' before the zone, and 0 keeps '%'.
  EXPECT_EQ(IPAddressToText(V6("fe80::1%eth0"), false, 2, 0, true, '#').Range().Str(), "fe80::1#eth0");
  const IPAddress widest = V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%0123456789");
  // The longest text is eight groups of four hex digits plus seven colons (39), plus '%' and a
  // ten-character zone (11).
  EXPECT_EQ(IPAddressToText(widest, false, 0, 0, true, 0).Length(), 39u + 11u);
}

// The compact style with its zone must give each text back exactly, and the full style must parse
// back to an equal address.
TEST(IPAddressTextTest, ParsedTextsRoundTrip) {
  for (const char* text : {"2001:db8::1:0:0:1", "::ffff:a01:203", "fe80::1%eth0", "1::", "::", "abcd:ef01::9"}) {
    SCOPED_TRACE(text);
    const IPAddress a = V6(text);
    EXPECT_EQ(IPAddressToText(a, false, 2, 0, true, 0).Range().Str(), text);
    EXPECT_EQ(V6(IPAddressToText(a, false, 0, 0, true, 0).CStr()), a);
  }
}

}  // namespace
