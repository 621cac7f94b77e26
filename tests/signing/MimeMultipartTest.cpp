/*
 * Tests the multipart layer: MessagePartMaker splitting bodies into nested messages,
 * MultipartSplitter and MultipartMaker finding delimiter lines, SignatureSplitter and
 * SignatureRemover handling the parts of a signed body, transfer decoder selection and the cid:
 * URL helpers. Most tests push bytes through a LineMaker and a MessageMaker into the stage under
 * test, log events with byte offsets into a MimeEventLog, and compare its text with an expected
 * log whose offsets are looked up in the input with Offset and EndOf. ExpectSplitInvariant reruns
 * the same chain for many ways of cutting the input and collects each chunking whose log differs
 * from the whole-input log.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "MimeTestSupport.h"
#include "signing/MimeMultipart.h"

namespace {

// Returns, as text, where the first match of what at or after after begins; a missing match fails
// the test.
std::string Offset(const std::string& text, const std::string& what, std::size_t after = 0) {
  const std::size_t at = text.find(what, after);
  EXPECT_NE(at, std::string::npos) << what;
  return std::to_string(at);
}
// Like Offset, but returns the position just past the match, where the next part begins.
std::string EndOf(const std::string& text, const std::string& what, std::size_t after = 0) {
  const std::size_t at = text.find(what, after);
  EXPECT_NE(at, std::string::npos) << what;
  return std::to_string(at + what.size());
}

// The chain is LineMaker to MessageMaker to MessagePartMaker, which reports to a MessageLog
// client; splitRfc822 makes the client ask for message/rfc822 bodies to be split.
std::string ReadParts(const std::string& input, const std::vector<std::size_t>& cuts, bool splitRfc822 = false) {
  MimeEventLog log;
  MessageLog client(log);
  client.splitRfc822 = splitRfc822;
  MessagePartMaker parts;
  parts.SetClient(&client);
  MessageMaker messages(parts);
  LineMaker lines(messages);
  FeedPieces(lines, input, cuts);
  // After a complete input every nested level must have been closed, so the depth is back to 0.
  EXPECT_EQ(parts.Depth(), 0u);
  return log.Log();
}

void ExpectParts(const std::string& input, const std::string& expected, bool splitRfc822 = false) {
  std::vector<std::string> failures;
  const std::string whole = ExpectSplitInvariant(
      input, [&](const std::vector<std::size_t>& cuts) { return ReadParts(input, cuts, splitRfc822); }, &failures);
  EXPECT_EQ(whole, expected);
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// "--XY half", " --XYZ" and "-XYZ" are content lines, while "--XYZ  " with trailing blanks is a
// delimiter; "--XYZ--trailing" closes the digest, so the epilogue and the last "--XYZ" only move
// EndSplitMessage to the end of the input. Each part ends before the break that precedes its
// delimiter, hence End(second - 2).
TEST(MessagePartMakerTest, DigestWithPreambleEpilogueAndBoundaryLikeLines) {
  const std::string header = "Content-Type: multipart/digest; boundary=\"XYZ\"";
  const std::string in = header +
                         "\r\n\r\npreamble\r\n--XYZ\r\nSubject: one\r\n\r\n--XY half\r\n --XYZ\r\n-XYZ\r\n"
                         "--XYZ  \r\nSubject: two\r\n\r\nb\r\n--XYZ--trailing\r\nepilogue\r\n--XYZ\r\n";
  const std::size_t second = in.find("--XYZ  ");
  const std::string expected =
      "BeginMessage(0)\nHeader(0,content-type)\nVBegin\n  \"multipart/digest; boundary=\"XYZ\"\"\nVEnd\n"
      "EndHeader(" + Offset(in, "\r\n") + ")\n"
      "SplitsBody(" + EndOf(in, "\r\n\r\n") + ",5002)=yes\n"
      "BeginMessage(" + EndOf(in, "--XYZ\r\n") + ")\nHeader(" + EndOf(in, "--XYZ\r\n") + ",subject)\n"
      "VBegin\n  \"one\"\nVEnd\nEndHeader(" + Offset(in, "\r\n\r\n--XY half") + ")\n"
      "SplitsBody(" + Offset(in, "--XY half") + ",6000)=no\nBody(" + Offset(in, "--XY half") + ")\n"
      "Begin(" + Offset(in, "--XY half") + ")\n  \"--XY half\"\nBreak(" + Offset(in, "\r\n --XYZ") + "," +
      Offset(in, " --XYZ") + ")\n  \" --XYZ\"\nBreak(100,102)\n  \"-XYZ\"\nEnd(" + std::to_string(second - 2) + ")\nEndMessage(" + std::to_string(second - 2) + ")\n"
      "BeginMessage(" + EndOf(in, "\r\n", second) + ")\nHeader(" + EndOf(in, "\r\n", second) + ",subject)\n"
      "VBegin\n  \"two\"\nVEnd\nEndHeader(" + Offset(in, "\r\n\r\nb\r\n") + ")\nSplitsBody(" +
      EndOf(in, "two\r\n\r\n") + ",6000)=no\nBody(" + EndOf(in, "two\r\n\r\n") + ")\nBegin(" +
      EndOf(in, "two\r\n\r\n") + ")\n  \"b\"\nEnd(" + Offset(in, "\r\n--XYZ--") + ")\nEndMessage(" +
      Offset(in, "\r\n--XYZ--") + ")\nEndSplitMessage(" + std::to_string(in.size()) + ",5002)\n";
  ExpectParts(in, expected);
}

// Parts without a header take 6000 inside the digest and 0000 inside the mixed part. The outer
// header line "Content-Type: multipart/mixed; boundary=o" is 41 bytes, so EndHeader(41), the body
// starts at 43 after "\n\n", and the first part at 47 after "--o\n".
TEST(MessagePartMakerTest, NestedDigestsAndDefaultTypesFollowTheParent) {
  const std::string in =
      "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/digest; boundary=i\n\n"
      "--i\n\nx\n--i--\n--o\n\ny\n--o--\n";
  const std::string expected =
      "BeginMessage(0)\nHeader(0,content-type)\nVBegin\n  \"multipart/mixed; boundary=o\"\nVEnd\nEndHeader(41)\n"
      "SplitsBody(43,5000)=yes\n"
      "BeginMessage(47)\nHeader(47,content-type)\nVBegin\n  \"multipart/digest; boundary=i\"\nVEnd\nEndHeader(89)\n"
      "SplitsBody(91,5002)=yes\n"
      "BeginMessage(95)\nSplitsBody(96,6000)=no\nBody(96)\nBegin(96)\n  \"x\"\nEnd(97)\nEndMessage(97)\n"
      "EndSplitMessage(103,5002)\n"
      "BeginMessage(108)\nSplitsBody(109,0000)=no\nBody(109)\nBegin(109)\n  \"y\"\nEnd(110)\nEndMessage(110)\n"
      "EndSplitMessage(117,5000)\n";
  ExpectParts(in, expected);
}

// With splitRfc822 set, the whole body after the empty line at 30 is read as one nested message
// with its own header and body.
TEST(MessagePartMakerTest, AMessageRfc822BodyIsOneNestedMessage) {
  const std::string in = "Content-Type: message/rfc822\n\nSubject: in\n\nbody\n";
  const std::string expected =
      "BeginMessage(0)\nHeader(0,content-type)\nVBegin\n  \"message/rfc822\"\nVEnd\nEndHeader(28)\n"
      "SplitsBody(30,6000)=yes\nBeginMessage(30)\nHeader(30,subject)\nVBegin\n  \"in\"\nVEnd\nEndHeader(41)\n"
      "SplitsBody(43,0000)=no\nBody(43)\nBegin(43)\n  \"body\"\nBreak(47,48)\nEnd(48)\nEndMessage(48)\n"
      "EndSplitMessage(48,6000)\n";
  ExpectParts(in, expected, true);
}

// Each level is a digest header, an empty line and the first delimiter, so the next level's header
// is the first part of the previous one; the final "\nleaf\n" ends the innermost header and gives
// it a one-line body.
std::string NestedDigests(int levels) {
  std::string in;
  for (int i = 0; i < levels; ++i) {
    const std::string boundary = "b" + std::to_string(i) + "x";  // no boundary is a prefix of another
    in += "Content-Type: multipart/digest; boundary=" + boundary + "\n\n--" + boundary + "\n";
  }
  return in + "\nleaf\n";
}

TEST(MessagePartMakerTest, NestingDeeperThanTheLimitRaisesAndResetAllowsReuse) {
  MimeEventLog log;
  MessageLog client(log);
  MessagePartMaker parts;
  parts.SetClient(&client);
  MessageMaker messages(parts);
  LineMaker lines(messages);
  // Each multipart level adds one nested message; the leaf is the last.
  const std::string deepest = NestedDigests(MessagePartMaker::kMaxDepth - 1);
  // kMaxDepth - 1 levels fit, so the leaf body is still logged.
  EXPECT_NO_THROW(SendDataRange(lines, StringRange(deepest)));
  EXPECT_NE(log.Log().find("  \"leaf\""), std::string::npos);
  const std::string tooDeep = NestedDigests(MessagePartMaker::kMaxDepth);
  EXPECT_THROW(SendDataRange(lines, StringRange(tooDeep)), InvalidMIMEData);
  // 5000 levels fail with the same exception as one level too many, so the depth check stops far
  // deeper input as well.
  EXPECT_THROW(SendDataRange(lines, StringRange(NestedDigests(5000))), InvalidMIMEData);
  // After the failures the test resets the part maker before sending a plain message through the
  // same chain, and expects only that message's events.
  parts.Reset();
  log.Clear();
  SendDataRange(lines, LiteralRange("Subject: again\n\nbody"));
  EXPECT_EQ(log.Log(),
            "BeginMessage(0)\nHeader(0,subject)\nVBegin\n  \"again\"\nVEnd\nEndHeader(14)\nSplitsBody(16,0000)=no\n"
            "Body(16)\nBegin(16)\n  \"body\"\nEnd(20)\nEndMessage(20)\n");
}

// Logs the multipart events of a MultipartMaker; each part's lines go to a LineLog.
class MultipartLog : public MultipartReceiver {
 public:
  // Part hands out the same LineLog for every part, so each part's lines land in the shared log
  // right after its Part event.
  explicit MultipartLog(MimeEventLog& log) : log_(&log), lines_(log) {}
  void Begin(std::uint64_t o) override { log_->Event("MBegin(" + N(o) + ")"); }
  LineReceiver& Part(std::uint64_t o) override {
    log_->Event("Part(" + N(o) + ")");
    return lines_;
  }
  void EndPart(std::uint64_t o) override { log_->Event("EndPart(" + N(o) + ")"); }
  void End(std::uint64_t o) override { log_->Event("MEnd(" + N(o) + ")"); }

 private:
  MimeEventLog* log_;
  LineLog lines_;
};

// What a MultipartMaker must report, given what a MultipartSplitter gave its part receiver.
std::string AsMultipartEvents(const std::string& splitterLog, std::size_t end) {
  std::istringstream lines(splitterLog);
  std::string out = "MBegin(0)\n", line;
  while (std::getline(lines, line)) {
    if (line.rfind("Begin(", 0) == 0) out += "Part(" + line.substr(6) + "\n";
    out += line + "\n";
    if (line.rfind("End(", 0) == 0) out += "EndPart(" + line.substr(4) + "\n";
  }
  return out + "MEnd(" + std::to_string(end) + ")\n";
}

// The rows show: a delimiter right after another gives an empty part; blanks after a delimiter and
// bytes after a closing one are ignored; lines matching only part of the delimiter are content;
// without a closing delimiter the last part runs to the end with its breaks; no delimiter gives no
// part. The 77- and 78-byte boundaries show opposite closing rules, and CR, LF and CR LF all count
// as breaks.
TEST(MultipartSplitterTest, DelimiterRulesForEveryChunking) {
  const std::string b77(77, 'q'), b78(78, 'q');
  const struct {
    const char* name;
    std::string boundary, body, expected;
  } kCases[] = {
      {"two delimiters in a row give an empty part", "b", "--b\r\n--b\r\nx\r\n--b--\r\n",
       "Begin(5)\nEnd(5)\nBegin(10)\n  \"x\"\nEnd(11)\n"},
      {"trailing blanks and bytes after delimiters", "b", "pre\r\n--b \t\r\nx\r\n--b--junk\r\npost\r\n",
       "Begin(12)\n  \"x\"\nEnd(13)\n"},
      {"a line with half the delimiter is content, matched bytes included", "boundary",
       "--boundary\n--bound\n--\n-\n--boundar\n--boundary--\n",
       "Begin(11)\n  \"--bound\"\nBreak(18,19)\n  \"--\"\nBreak(21,22)\n  \"-\"\nBreak(23,24)\n  \"--boundar\"\nEnd(33)\n"},
      {"no closing delimiter: the last part ends at the end with its line break", "b", "--b\nx\n\n",
       "Begin(4)\n  \"x\"\nBreak(5,6)\nBreak(6,7)\nEnd(7)\n"},
      {"a body ending right after a delimiter line begins and ends an empty part", "b", "--b\r\nx\r\n--b",
       "Begin(5)\n  \"x\"\nEnd(6)\nBegin(11)\nEnd(11)\n"},
      {"no delimiter: no part", "b", "just text\r\n--c\r\n", ""},
      {"boundary of 77 bytes: the closing delimiter is the delimiter and one hyphen", b77,
       "--" + b77 + "\nx\n--" + b77 + "-\n", "Begin(80)\n  \"x\"\nEnd(81)\n"},
      {"boundary of 78 bytes: the first delimiter closes", b78, "--" + b78 + "\nx\n--" + b78 + "\n", ""},
      {"CR, LF and CR LF breaks; an empty first line of a part", "b", "--b\r\rx\n--b--",
       "Begin(4)\nBreak(4,5)\n  \"x\"\nEnd(6)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> failures;
    const std::string whole = ExpectSplitInvariant(
        c.body,
        [&](const std::vector<std::size_t>& cuts) {
          MimeEventLog log;
          LineLog parts(log);
          MultipartSplitter splitter(parts, StringRange(c.boundary));
          LineMaker lines(splitter);
          FeedPieces(lines, c.body, cuts);
          return log.Log();
        },
        &failures);
    EXPECT_EQ(whole, c.expected);
    EXPECT_TRUE(failures.empty()) << failures.front();

    failures.clear();
    // The same body goes through MultipartMaker, whose events must equal the splitter log
    // converted by AsMultipartEvents, ending at the body's size.
    const std::string events = ExpectSplitInvariant(
        c.body,
        [&](const std::vector<std::size_t>& cuts) {
          MimeEventLog log;
          MultipartLog target(log);
          MultipartMaker maker;
          LineMaker lines(maker.Init(StringRange(c.boundary), target));
          FeedPieces(lines, c.body, cuts);
          return log.Log();
        },
        &failures);
    EXPECT_EQ(events, AsMultipartEvents(c.expected, c.body.size()));
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
}

// Collects the digested bytes.
class Collect : public DataReceiver {
 public:
  void Begin() override { text += "<"; }
  void Receive(const char* b, const char* e) override { text.append(b, e); }
  void End() override { text += ">"; }
  std::string text;
};

// Header routes only content-type values into the structured-field parser; Body then uses the
// boundary read from that header, so the header must be seen before the body for the split to
// work.
class SignedBodyReader : public IgnoreMessageReceiver {
 public:
  SignedBodyReader(LineReceiver& signedPart, DataReceiver& digests, LineReceiver& signatures)
      : splitter_(signedPart, digests, signatures) {}
  DataReceiver& Header(std::uint64_t, TextRange name) override {
    return Equals(name, LiteralRange("content-type")) ? static_cast<DataReceiver&>(fields_) : NullDataReceiver();
  }
  LineReceiver& Body(std::uint64_t) override {
    // Reset points the splitter at splitter_ with the current boundary, so each message body
    // starts with fresh multipart state.
    multipart_.Reset(splitter_, contentType_.Boundary());
    return multipart_;
  }
  const SignatureSplitter& Splitter() const { return splitter_; }

 private:
  ContentTypeReceiver contentType_;
  // fields_ is declared after contentType_, so members are built in that order and fields_ gets a
  // constructed receiver.
  StructuredFieldMaker fields_{contentType_};
  SignatureSplitter splitter_;
  MultipartSplitter multipart_;
};

TEST(SignatureSplitterTest, TheSignedPartIsDigestedCanonicallyAndTheSignaturePartGoesApart) {
  const std::string in =
      "Content-Type: multipart/signed; boundary=S; micalg=sha256\n\n--S\nContent-Type: text/plain\n\n"
      "line 1\nline 2  \n--S\nContent-Type: application/x-pkcs7-signature\n\nMIIB\n--S--\n";
  std::vector<std::string> failures;
  // The first part starts at 63: the 57-byte header line, "\n\n" and "--S\n". The digested bytes
  // show its lines joined with CR LF, trailing blanks kept, and no break after its last line; the
  // signature part goes only to the signatures log.
  const std::string whole = ExpectSplitInvariant(
      in,
      [&](const std::vector<std::size_t>& cuts) {
        MimeEventLog log;
        LineLog signedPart(log, "signed ");
        LineLog signatures(log, "signature ");
        Collect digests;
        SignedBodyReader reader(signedPart, digests, signatures);
        MessageMaker messages(reader);
        LineMaker lines(messages);
        FeedPieces(lines, in, cuts);
        return log.Log() + "digested " + digests.text + " first part " +
               std::to_string(reader.Splitter().FirstPartStart()) + "-" +
               std::to_string(reader.Splitter().FirstPartEnd());
      },
      &failures);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(whole,
            "signed Begin(63)\n  \"Content-Type: text/plain\"\nsigned Break(87,88)\nsigned Break(88,89)\n"
            "  \"line 1\"\nsigned Break(95,96)\n  \"line 2  \"\nsigned End(104)\nsignature Begin(109)\n"
            "  \"Content-Type: application/x-pkcs7-signature\"\nsignature Break(152,153)\nsignature Break(153,154)\n"
            "  \"MIIB\"\nsignature End(158)\n"
            "digested <Content-Type: text/plain\r\n\r\nline 1\r\nline 2  > first part 63-104");
}

TEST(SignatureRemoverTest, PassesOnlyTheFirstPart) {
  MimeEventLog log;
  LineLog target(log);
  // The remover gets both parts from the splitter but forwards only the first; its offsets 4 and
  // 10 are where "signed" begins and ends.
  SignatureRemover remover(target);
  MultipartSplitter splitter(remover, LiteralRange("S"));
  LineMaker lines(splitter);
  SendDataRange(lines, LiteralRange("--S\nsigned\n--S\nsignature\n--S--\n"));
  EXPECT_EQ(log.Log(), "Begin(4)\n  \"signed\"\nEnd(10)\n");
  EXPECT_EQ(remover.FirstPartStart(), 4u);
  EXPECT_EQ(remover.FirstPartEnd(), 10u);
}

// The scheme must open the text, in any letter case; "cid:" found later in the text does not
// count.
TEST(CidURLTest, SchemeIgnoresCase) {
  EXPECT_TRUE(IsCidURL(LiteralRange("CID:part%201")));
  EXPECT_TRUE(IsCidURL(LiteralRange("cid:x")));
  EXPECT_FALSE(IsCidURL(LiteralRange("http://cid:x")));
  EXPECT_FALSE(IsCidURL(LiteralRange("cidx")));
  EXPECT_FALSE(IsCidURL(LiteralRange("/cid:x")));
}

}  // namespace

namespace {

// Quoted-printable rows show "=XX" decoded, trailing blanks before a break dropped, a lone "=" or
// an invalid escape kept as bytes, and each break written as CR LF. Base64 decodes and drops the
// breaks, while "BASE64" is not decoded and only gets breaks written as CR LF, as 7bit does.
TEST(SelectTransferDecoderTest, DecodedBytesForEveryChunking) {
  const struct {
    const char* encoding;
    std::string in, out;
  } kCases[] = {
      {"quoted-printable", "a=41=\r\nb  \r\n=4  x\r\n=3D=3d=\r\nend=4", "aA=\r\nb\r\n=4  x\r\n===\r\nend=4"},
      {"quoted-printable", "=4\n=\n= 41 \n=C3=A9t=C3=A9", "=4\r\n=\r\n= 41\r\n\xC3\xA9t\xC3\xA9"},
      {"base64", "QUJD\r\nREVG\r\n", "ABCDEF"},
      {"BASE64", "QUJD\nREVG", "QUJD\r\nREVG"},
      {"7bit", "line 1\nline 2\r\n", "line 1\r\nline 2\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.encoding) + ": " + c.in);
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      std::string out;
      StringReceiver target(out);
      QuotedPrintableLineMaker decoders;
      // SelectTransferDecoder returns the line receiver for the named encoding, ending at target,
      // and LineMaker feeds it.
      LineMaker lines(decoders.SelectTransferDecoder(CStringRange(c.encoding), target));
      FeedPieces(lines, c.in, {cut});
      ASSERT_EQ(out, c.out) << "cut at " << cut;
    }
  }
}

TEST(CidURLTest, ContentIDsAreDecodedIntoTheBuffer) {
  char storage[8];
  OutputRange buffer(storage, sizeof storage);
  // The percent escape is decoded after the scheme is taken off, giving "part 1".
  CidURLContentID(LiteralRange("CID:part%201"), buffer);
  EXPECT_EQ(buffer.Written().Str(), "part 1");
  OutputRange small(storage, 3);
  // A three-byte buffer keeps only the first three decoded bytes.
  CidURLContentID(LiteralRange("cid:abcdef"), small);
  EXPECT_EQ(small.Written().Str(), "abc");
  OutputRange none(storage, sizeof storage);
  // A URL that is not cid: writes nothing.
  CidURLContentID(LiteralRange("http://x/%41"), none);
  EXPECT_EQ(none.WrittenSize(), 0u);
  // "%2F" decodes to "/", while "%zz" is not a valid escape and stays as it is.
  EXPECT_EQ(URLDecodeText(LiteralRange("a%2Fb%zz")).Str(), "a/b%zz");
}

}  // namespace
