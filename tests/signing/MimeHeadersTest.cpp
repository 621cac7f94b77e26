/*
 * Tests the header-value parsers: the structured-field tokenizer, the Content-Type reader built on
 * it, the type and subtype tables, integer readers, Q decoding, charset name matching and the
 * decoder of encoded words in text headers. Values are fed to each parser as DataReceiver data in
 * pieces, either at every single cut position or through ExpectSplitInvariant, so each result is
 * checked not to depend on where the bytes are split. Logging receivers record events into a
 * MimeEventLog whose text is compared with the expected output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MimeTestSupport.h"
#include "signing/Digests.h"
#include "signing/MimeHeaders.h"

namespace {

// An empty cut list feeds the value as one piece.
std::vector<std::size_t> NoCuts() { return {}; }

// Feeds a header value to a DataReceiver in pieces cut at the given positions.
void FeedValue(DataReceiver& target, const std::string& value, const std::vector<std::size_t>& cuts) {
  FeedPieces(target, value, cuts);
}

// code and typeNumber start at -1, so a result the reader never filled in cannot match an expected
// row; the defaulted == compares every member.
struct ContentTypeResult {
  ContentTypeCode code = -1;
  int typeNumber = -1;
  std::string boundary, type, protocol, charset;
  std::vector<int> micalg;
  bool operator==(const ContentTypeResult&) const = default;
};

// Runs the value through StructuredFieldMaker into a fresh ContentTypeReceiver and copies each
// accessor's result into owned strings.
ContentTypeResult ReadContentType(const std::string& value, const std::vector<std::size_t>& cuts) {
  ContentTypeReceiver contentType;
  StructuredFieldMaker fields(contentType);
  FeedValue(fields, value, cuts);
  ContentTypeResult r;
  r.code = contentType.Code();
  r.typeNumber = contentType.TypeNumber();
  r.boundary = contentType.Boundary().Str();
  r.type = contentType.Type().Str();
  r.protocol = contentType.Protocol().Str();
  r.charset = contentType.Charset().Str();
  r.micalg.assign(contentType.Micalg().begin(), contentType.Micalg().end());
  return r;
}

// The rows show: a 90-byte boundary kept as its first 80 bytes; a later boundary parameter
// replacing an earlier one with its backslash escape removed; "pgp-sha256" and "rsa-md5"
// recognized while md2 is left out of micalg; a missing charset read as "iso-8859-1", "UTF-8"
// lowered, and a quoted empty charset kept empty; a nested comment skipped.
TEST(ContentTypeReceiverTest, CodesAndParameters) {
  const std::string boundary90(90, 'b');
  const struct {
    std::string value;
    ContentTypeCode code;
    int typeNumber;
    std::string boundary, protocol, charset;
    std::vector<int> micalg;
  } kCases[] = {
      {"Multipart/Signed; boundary=\"----=_Part 1\"; protocol=\"application/x-pkcs7-signature\"; "
       "micalg=\"sha1, sha-256, SHA-384\"",
       0x500B, 5, "----=_Part 1", "application/x-pkcs7-signature", "iso-8859-1",
       {kNidSHA1, kNidSHA256, kNidSHA384}},
      {"text/html; charset=UTF-8", 0x0003, 0, "", "", "utf-8", {}},
      {"text/plain", 0x0000, 0, "", "", "iso-8859-1", {}},
      {"application", 0x0000, 4, "", "", "iso-8859-1", {}},
      {"application/x-excel", 0x4019, 4, "", "", "iso-8859-1", {}},
      {"application/x-unlisted", 0x4030, 4, "", "", "iso-8859-1", {}},
      {"foo/bar", 0x7000, 7, "", "", "iso-8859-1", {}},
      {"multipart/digest; boundary=" + boundary90, 0x5002, 5, std::string(80, 'b'), "", "iso-8859-1", {}},
      {"text/plain (a comment (nested) here)", 0x0000, 0, "", "", "iso-8859-1", {}},
      {"multipart/mixed; boundary=a; boundary=\"b\\\"c\"", 0x5000, 5, "b\"c", "", "iso-8859-1", {}},
      {"multipart/signed; micalg=\"pgp-sha256, md2, rsa-md5\"", 0x500B, 5, "", "", "iso-8859-1", {kNidMD5, kNidSHA256}},
      {"message/rfc822; x-other=\"ignored\"", 0x6000, 6, "", "", "iso-8859-1", {}},
      {"text/plain; charset=\"\"", 0x0000, 0, "", "", "", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    ContentTypeResult expected;
    expected.code = c.code;
    expected.typeNumber = c.typeNumber;
    expected.boundary = c.boundary;
    expected.protocol = c.protocol;
    expected.charset = c.charset;
    expected.micalg = c.micalg;
    // Each cut from 0 to the value's size inclusive, so splits at both ends are covered as well as
    // every inner position.
    for (std::size_t cut = 0; cut <= c.value.size(); ++cut) {
      ContentTypeResult got = ReadContentType(c.value, {cut});
      // Type is cleared because the expected rows leave it empty and compare everything else.
      got.type.clear();
      ASSERT_EQ(got, expected) << "cut at " << cut;
    }
  }
}

// A dot or comma outside quotes, a control byte or a line break inside the value gives
// InvalidMIMEData; an over-long micalg token gives DataOverflow instead.
TEST(ContentTypeReceiverTest, MalformedValuesRaise) {
  const struct {
    const char* value;
    bool dataOverflow;
  } kCases[] = {
      {"application/vnd.ms-excel", false},  // a dot outside quotes
      {"text/plain; name=a,b", false},
      {"text/plain\x01", false},
      {"text/plain; x=\"a\"\r\n", false},
      {"multipart/signed; micalg=sha256-and-more-than-20", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    if (c.dataOverflow)
      EXPECT_THROW(ReadContentType(c.value, NoCuts()), DataOverflow);
    else
      EXPECT_THROW(ReadContentType(c.value, NoCuts()), InvalidMIMEData);
  }
}

// Reset sets the code and type number without any field; once a field arrives, both come from it
// alone.
TEST(ContentTypeReceiverTest, ResetPresetsTheCodeUntilAFieldReplacesIt) {
  ContentTypeReceiver contentType;
  contentType.Reset(ContentTypes::kMessageRfc822);
  EXPECT_EQ(contentType.Code(), 0x6000);
  EXPECT_EQ(contentType.TypeNumber(), 6);
  StructuredFieldMaker fields(contentType);
  SendDataRange(fields, LiteralRange("image"));
  EXPECT_EQ(contentType.Code(), 0) << "a field without a subtype gives text/plain";
  EXPECT_EQ(contentType.TypeNumber(), 1);
}

// Each pair goes through LookupMimeType and then LookupMimeSubtype; "other"/"anything" gives the
// same code as the unlisted "foo/bar" in the test above.
TEST(MimeTypeTablesTest, AliasesAndDefaults) {
  const struct {
    const char* type;
    const char* subtype;
    ContentTypeCode code;
  } kCases[] = {{"video", "x-mpeg", 0x3000},         {"video", "other", 0x3003},
                {"application", "x-hqx", 0x400C},    {"application", "x-pkcs7-signature", 0x4018},
                {"application", "x-morvex-qxastinstructions", 0x402F},
                {"audio", "x-midi", 0x2004},         {"audio", "other", 0x2005},
                {"image", "x-bmp", 0x1006},          {"multipart", "x-directory2", 0x500D},
                {"multipart", "other", 0x500E},      {"message", "delivery-status", 0x6005},
                {"message", "other", 0x6006},        {"other", "anything", 0x7000},
                {"text", "rtf", 0x0006}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.subtype);
    EXPECT_EQ(LookupMimeSubtype(LookupMimeType(CStringRange(c.type)), CStringRange(c.subtype)), c.code);
  }
}

// Logs every structured-field event.
class TokenLog : public StructuredFieldReceiver {
 public:
  // Passing kSlash makes the tokenizer report '/' as a Special, as between a type and its subtype.
  static constexpr AsciiCharSet kSlash = AsciiCharSet().Add('/');
  // Each ValueLog labels its token kind, so atom, quoted string, domain literal and comment are
  // told apart in the log.
  TokenLog() : StructuredFieldReceiver(&kSlash), atom_(log_, "A"), quoted_(log_, "Q"), domain_(log_, "D"), comment_(log_, "C") {}
  void BeginField() override { log_.Event("BeginField"); }
  void Special(char c) override { log_.Event(std::string("Special ") + c); }
  DataReceiver& Atom() override { return atom_; }
  DataReceiver& QuotedString() override { return quoted_; }
  DataReceiver& DomainLiteral() override { return domain_; }
  DataReceiver& Comment() override { return comment_; }
  void EndField() override { log_.Event("EndField"); }
  MimeEventLog log_;

 private:
  ValueLog atom_, quoted_, domain_, comment_;
};

TEST(StructuredFieldMakerTest, TokensForEveryChunking) {
  // The value has an escaped parenthesis inside a nested comment, an escaped quote, an escaped
  // bracket in a domain literal, address specials, bytes above ASCII and DEL inside an atom, and a
  // quoted string left open at the end, which is still reported.
  const std::string value = "a/b (c (d) \\) e) \"q\\\"s\" [do\\]m] <x@y>; \xE9t\x7F \"open";
  std::vector<std::string> failures;
  const std::string whole = ExpectSplitInvariant(
      value,
      [&](const std::vector<std::size_t>& cuts) {
        TokenLog tokens;
        StructuredFieldMaker fields(tokens);
        FeedValue(fields, value, cuts);
        return tokens.log_.Log();
      },
      &failures);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(whole,
            "BeginField\nA(\n  \"a\"\n)\nSpecial /\nA(\n  \"b\"\n)\nC(\n  \"c (d) ) e\"\n)\nQ(\n  \"q\"s\"\n)\n"
            "D(\n  \"do]m\"\n)\nSpecial <\nA(\n  \"x\"\n)\nSpecial @\nA(\n  \"y\"\n)\nSpecial >\nSpecial ;\n"
            "A(\n  \"\xE9t\x7F\"\n)\nQ(\n  \"open\"\n)\nEndField\n");
}

// Blanks inside the digits are skipped; a non-digit, an empty value or a number too large for the
// target leaves it unchanged, so 4294967296 reaches only the 64-bit target and
// 18446744073709551616 neither.
TEST(IntegerMakerTest, Uint32AndUint64Values) {
  const struct {
    const char* value;
    std::uint32_t u32;
    std::uint64_t u64;
  } kCases[] = {
      {"  12 34 ", 1234, 1234},
      {"12a", 7, 7},
      {"", 7, 7},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 7, 4294967296ull},
      {"18446744073709551615", 7, 18446744073709551615ull},
      {"18446744073709551616", 7, 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    // Both targets start at 7 so a value that is refused shows up as an unchanged 7.
    std::uint32_t u32 = 7;
    std::uint64_t u64 = 7;
    IntegerMaker small(&u32);
    Uint64Maker large(&u64);
    SendDataRange(small, CStringRange(c.value));
    SendDataRange(large, CStringRange(c.value));
    EXPECT_EQ(u32, c.u32);
    EXPECT_EQ(u64, c.u64);
  }
}

// "_" becomes a space and a valid "=XX" escape in either letter case becomes its byte; an
// incomplete or non-hex escape such as "=zz" or a trailing "=4" passes through as is.
TEST(QDecodingDataMakerTest, EscapesForEveryChunking) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"a_b=41=4a", "a bAJ"}, {"=zz=4", "=zz=4"}, {"==41=", "=A="}, {"=4_", "=4 "}, {"x=3D=3d", "x=="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      std::string out;
      StringReceiver target(out);
      QDecodingDataMaker q;
      q.SetTarget(&target);
      FeedValue(q, c.in, {cut});
      EXPECT_EQ(out, c.out) << "cut at " << cut;
    }
  }
}

// The first two checks show canonical names come out lowered; the table shows alias pairs that
// match and pairs that do not, "UTF-8" and "utf8" among them.
TEST(CharsetNamesTest, CanonicalNamesAndAliases) {
  EXPECT_EQ(CanonicalCharsetName(LiteralRange("ASCII")).Range().Str(), "us-ascii");
  EXPECT_EQ(CanonicalCharsetName(LiteralRange("UTF-8")).Range().Str(), "utf-8");
  const struct {
    const char* a;
    const char* b;
    bool same;
  } kCases[] = {{"Latin1", "ISO_8859-1", true}, {"latin1", "iso-8859-1", true}, {"UTF-8", "utf8", false},
                {"us", "ANSI_X3.4-1968", true}, {"l1", "us", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(SameCharset(CStringRange(c.a), CStringRange(c.b)), c.same);
  }
  // A name of 49 bytes already exceeds the fixed buffer that CanonicalCharsetName fills.
  EXPECT_THROW(CanonicalCharsetName(StringRange(std::string(49, 'x'))), ConstDataCapacityExceeded);
  EXPECT_THROW(CanonicalCharsetName(StringRange(std::string(200, 'x'))), ConstDataCapacityExceeded);
}

}  // namespace

namespace {

// Logs plain text and charset text apart; CharsetText refuses the charset "bad".
class CharsetTextLog : public MulticharsetTextReceiver {
 public:
  CharsetTextLog() : plain_(log, "P"), charset_(log, "C") {}
  DataReceiver& PlainText() override { return plain_; }
  DataReceiver& CharsetText(TextRange name) override {
    // Throwing refuses the charset; the decoder then passes the whole encoded word on as plain
    // text, as the "bad" case below expects.
    if (Equals(name, LiteralRange("bad"))) throw InvalidMIMEData();
    log.Event("charset " + name.Str());
    return charset_;
  }
  MimeEventLog log;

 private:
  ValueLog plain_, charset_;
};

// Blanks between two encoded words are dropped, but kept between an encoded word and plain text;
// an unknown encoding letter, a two-letter encoding, a refused charset or an 81-byte charset name
// leaves the word as plain text; an encoded word still open at the end is decoded. The literal "?"
// "?=" is split so the three characters are not read as a trigraph.
TEST(TextHeaderDecoderTest, EncodedWordsForEveryChunking) {
  const struct {
    std::string in, expected;
  } kCases[] = {
      {"=?iso-8859-1?Q?a_b=41?=  \t=?utf-8?B?Y2Q=?= tail",
       "charset iso-8859-1\nC(\n  \"a bA\"\n)\ncharset utf-8\nC(\n  \"cd\"\n)\nP(\n  \" tail\"\n)\n"},
      {"x =?us-ascii?X?abc?= y", "P(\n  \"x \"\n)\nP(\n  \"=?us-ascii?X?abc?= y\"\n)\n"},
      {"==?a?q?x?y?" "?=", "P(\n  \"=\"\n)\ncharset a\nC(\n  \"x?y?\"\n)\n"},
      {"=?a?q?abc", "charset a\nC(\n  \"abc\"\n)\n"},
      {"=?bad?q?abc?=", "P(\n  \"=?bad?q?abc?=\"\n)\n"},
      {"=?a?q?x?=  =b", "charset a\nC(\n  \"x\"\n)\nP(\n  \"  =b\"\n)\n"},
      {"=?a?qq?x?=", "P(\n  \"=?a?qq?x?=\"\n)\n"},
      {"plain only = and ? marks", "P(\n  \"plain only = and ? marks\"\n)\n"},
      {"=?" + std::string(81, 'c') + "?q?x?=", "P(\n  \"=?" + std::string(81, 'c') + "?q?x?=\"\n)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    std::vector<std::string> failures;
    const std::string whole = ExpectSplitInvariant(
        c.in,
        [&](const std::vector<std::size_t>& cuts) {
          CharsetTextLog target;
          TextHeaderDecoder decoder;
          // The decoder sends plain runs to PlainText and decoded words to CharsetText of target,
          // giving the P and C entries in the log.
          decoder.SetTarget(&target);
          FeedValue(decoder, c.in, cuts);
          return target.log.Log();
        },
        &failures);
    EXPECT_EQ(whole, c.expected);
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
}

}  // namespace
