/*
 * Tests the reading of multipart/signed messages. SignedMessageMaker, bound to a content receiver
 * and a VerifiedSignatures collector, takes the digests named in micalg and checks each signature
 * part. A TestPolicy applied to the collector then gives a verdict, read through VerdictText,
 * where empty text means the message passed. Signatures come either from the library's
 * SignDetached or from the openssl command line run by the shared SignatureTestPKI.
 * MultipartSignedSplitter is also tested on its own, handing raw parts to a
 * MultipartSignedReceiver, and nested through CheckSignatureSplitterFactory.
 */
#include "signing/MultipartSigned.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "SignatureTestSupport.h"
#include "signing/PKCS7Verify.h"
#include "signing/RevocationLists.h"
#include "support/TempDir.h"

namespace {

// Every signature in these tests covers exactly these bytes, CR LF line ends included.
const std::string kContent = "Content-Type: text/plain\r\n\r\nhello\r\nsigned world\r\n";

class MultipartSignedTest : public ::testing::Test {
 protected:
  const SignatureTestPKI& pki = SignatureTestPKI::Instance();

  // A detached signature made by the openssl command line over kContent.
  std::string CommandLineSignature(const std::string& tool, const std::string& signer, const std::string& digest,
                                   const std::string& extra = "") const {
    // The content is written out first so the command can sign it; extra goes after the input
    // file, for example -nodetach to keep the content inside the signature.
    WriteWholeFile(pki.Path("content.txt"), kContent);
    return pki.Run("openssl " + tool + " -sign -binary -outform DER -md " + digest + " -signer " + signer +
                   ".pem -inkey " + signer + ".key -in content.txt " + extra);
  }
  std::string Signature(const std::vector<TestSigner>& signers, const SignOptions& options = {}) const {
    return PKCS7DER(SignDetached(kContent, signers, options).get());
  }
};

TEST_F(MultipartSignedTest, MessagesWrittenByOpenSSLSmimeVerify) {
  const struct {
    const char* name;
    const char* digest;
    const char* lineEnd;  // null: as openssl wrote it
  } kCases[] = {
      {"sha256 as written", "sha256", nullptr},
      {"sha384 with CR LF", "sha384", "\r\n"},
      {"sha256 with LF only", "sha256", "\n"},
  };
  WriteWholeFile(pki.Path("plain.txt"), "hello\nsigned world\n");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // With -text, openssl adds a text/plain header. The content must come back with LF line ends
    // whatever line ends the message was given, and with one signer passing.
    std::string message = pki.Run(std::string("openssl smime -sign -text -md ") + c.digest +
                                  " -signer signer.pem -inkey signer.key -in plain.txt");
    if (c.lineEnd) message = WithLineEnds(message, c.lineEnd);
    VerifiedSignatures collector;
    TestPolicy policy({"root"});
    const std::string content = ReadSignedMessage(message, collector, policy);
    EXPECT_EQ(content, "Content-Type: text/plain\n\nhello\nsigned world\n");
    EXPECT_EQ(VerdictText(collector), "");
    EXPECT_EQ(collector.Signers().size(), 1u);
  }
}

TEST_F(MultipartSignedTest, EverySignaturePartOfAnAnnouncedDigestCounts) {
  // Two signatures with different digests share one message. SignedDataCount stays 2 in every case
  // because each part is parsed, but only signatures whose digest micalg names are verified:
  // sha-384 alone gives 1, sha-512 gives 0, and either spelling counts.
  const std::string sha256 = CommandLineSignature("smime", "signer", "sha256");
  const std::string sha384 = CommandLineSignature("cms", "signer", "sha384");
  const struct {
    const char* micalg;
    std::size_t verified;
  } kCases[] = {
      {"sha-256,sha-384", 2},
      {"SHA256,SHA384", 2},
      {"sha-384", 1},
      {"sha-512", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.micalg);
    VerifiedSignatures collector;
    TestPolicy policy({"root"});
    ReadSignedMessage(AssembleSignedMessage(kContent, c.micalg, {sha256, sha384}), collector, policy);
    EXPECT_EQ(collector.SignedDataCount(), 2u);
    EXPECT_EQ(collector.Signers().size(), c.verified);
  }
}

TEST_F(MultipartSignedTest, TheMicalgListNamesTheDigestsComputed) {
  // Names are matched with or without the dash, in any case, with rsa- or pgp- prefixes and a
  // space after the comma; an empty micalg gives an empty set, and no signature part is needed.
  const struct {
    const char* micalg;
    DigestNidSet digests;
  } kCases[] = {
      {"sha1,sha-256,sha-384", DigestNidSet(kNidSHA1, kNidSHA256, kNidSHA384)},
      {"SHA1,SHA256,SHA384", DigestNidSet(kNidSHA1, kNidSHA256, kNidSHA384)},
      {"sha-512", DigestNidSet(kNidSHA512)},
      {"rsa-md5, pgp-sha1", DigestNidSet(kNidMD5, kNidSHA1)},
      {"", DigestNidSet()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.micalg);
    VerifiedSignatures collector;
    SignedMessageMaker maker;
    const std::string message = AssembleSignedMessage(kContent, c.micalg, {});
    // The content is dropped; only the digest set the maker computed is checked.
    ReadMessageFromRange(TextRange(message.data(), message.data() + message.size()),
                         maker.Bind(IgnoreReceiverInstance(), collector));
    EXPECT_EQ(maker.Digests().Nids(), c.digests);
  }
}

TEST_F(MultipartSignedTest, VerdictsOfMessagesThatMustNotPass) {
  const std::string good = Signature({{"signer", "sha256"}});
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    // Only the first occurrence of from is replaced.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The verdicts are either NoAuthorizedSignature with its cause in parentheses or
  // NoVerifiedSignature. A SHA-1 signature announced in micalg is checked and then refused by
  // policy, but when it is not announced it is never verified. Attached content, an upper-case
  // BASE64, another part type, no micalg or no signature part all leave no verified signature.
  const struct {
    const char* name;
    std::function<std::string()> message;
    std::string verdict;  // the exception text, or its start when it ends with "("
  } kCases[] = {
      {"tampered content",
       [&] { return replace(AssembleSignedMessage(kContent, "sha-256", {good}), "signed world", "signed w0rld"); },
       "class NoAuthorizedSignature ("},
      {"signer outside the trusted PKI",
       [&] { return AssembleSignedMessage(kContent, "sha-256", {Signature({{"stranger", "sha256"}})}); },
       "class NoAuthorizedSignature (class X509VerifyError<20>)"},
      {"revoked signer, the list and its signer in the signature",
       [&] { return AssembleSignedMessage(kContent, "sha-256", {Signature({{"revoked", "sha256"}}, {.crls = {"crl"}, .certificates = {"root"}})}); },
       "class NoAuthorizedSignature (class CertificateRevoked)"},
      {"SHA-1 signer announced",
       [&] { return AssembleSignedMessage(kContent, "sha1", {Signature({{"signer", "sha1"}})}); },
       "class NoAuthorizedSignature (Digest Algorithm \"sha1\" not allowed or invalid)"},
      {"SHA-1 signer not announced",
       [&] { return AssembleSignedMessage(kContent, "sha-256", {Signature({{"signer", "sha1"}})}); },
       "class NoVerifiedSignature"},
      {"signature with its content attached",
       [&] {
         return AssembleSignedMessage(kContent, "sha-256", {CommandLineSignature("smime", "signer", "sha256", "-nodetach")});
       },
       "class NoVerifiedSignature"},
      {"transfer encoding in upper case",
       [&] { return replace(AssembleSignedMessage(kContent, "sha-256", {good}), "base64", "BASE64"); },
       "class NoVerifiedSignature"},
      {"signature part of another type",
       [&] {
         return replace(AssembleSignedMessage(kContent, "sha-256", {good}), "application/x-pkcs7-signature;",
                        "application/octet-stream;");
       },
       "class NoVerifiedSignature"},
      {"no micalg", [&] { return AssembleSignedMessage(kContent, "", {good}); }, "class NoVerifiedSignature"},
      {"no signature part", [&] { return AssembleSignedMessage(kContent, "sha-256", {}); }, "class NoVerifiedSignature"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VerifiedSignatures collector;
    TestPolicy policy({"root"});
    ReadSignedMessage(c.message(), collector, policy);
    const std::string verdict = VerdictText(collector);
    // A verdict ending in "(" is a prefix, so "class NoAuthorizedSignature (" matches whatever
    // cause the tampered case reports.
    if (c.verdict.back() == '(') {
      EXPECT_EQ(verdict.substr(0, c.verdict.size()), c.verdict) << verdict;
    } else {
      EXPECT_EQ(verdict, c.verdict);
    }
  }
}

TEST_F(MultipartSignedTest, TheCauseOfARefusalIsRaisedInItsOwnType) {
  const std::string tampered = AssembleSignedMessage("Content-Type: text/plain\r\n\r\nother\r\n", "sha-256",
                                                     {Signature({{"signer", "sha256"}})});
  VerifiedSignatures collector;
  TestPolicy policy({"root"});
  ReadSignedMessage(tampered, collector, policy);
  // The caught exception must be exactly NoAuthorizedSignature, not a subclass, and rethrowing its
  // cause must give PKCS7SignatureVerifyFailed for the altered content.
  try {
    collector.RequireAuthorized();
    FAIL() << "a tampered message was authorized";
  } catch (const NoAuthorizedSignature& e) {
    EXPECT_EQ(typeid(e), typeid(NoAuthorizedSignature));
    ASSERT_NE(e.Cause(), nullptr);
    EXPECT_THROW(e.Cause()->Rethrow(), PKCS7SignatureVerifyFailed);
  }
}

TEST_F(MultipartSignedTest, AQuotedPrintableSignatureIsDecodedBeforeDER) {
  const std::string der = Signature({{"signer", "sha256"}});
  std::string escaped;
  // Every byte becomes =XX, printable ones too, so the DER is only found if the part is
  // quoted-printable decoded before parsing.
  for (unsigned char b : der) {
    static const char kHex[] = "0123456789ABCDEF";
    escaped += '=';
    escaped += kHex[b >> 4];
    escaped += kHex[b & 15];
  }
  const std::string message = AssembleSignedMessageParts(
      kContent, "sha-256", {SignaturePart("application/x-pkcs7-signature", "quoted-printable", escaped)});
  VerifiedSignatures collector;
  TestPolicy policy({"root"});
  ReadSignedMessage(message, collector, policy);
  EXPECT_EQ(VerdictText(collector), "");
}

TEST_F(MultipartSignedTest, AMessageOfAnotherTypeIsNotASignedMessage) {
  // A multipart/mixed message must be refused with NotASignedMessage both by the maker and by the
  // splitter on its own.
  const std::string mixed = "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n\r\ntext\r\n--b--\r\n";
  VerifiedSignatures collector;
  SignedMessageMaker maker;
  EXPECT_THROW(ReadMessageFromRange(TextRange(mixed.data(), mixed.data() + mixed.size()),
                                    maker.Bind(IgnoreReceiverInstance(), collector)),
               NotASignedMessage);
  struct Parts : MultipartSignedReceiver {};
  Parts parts;
  MultipartSignedSplitter splitter(parts);
  EXPECT_THROW(ReadMessageFromRange(TextRange(mixed.data(), mixed.data() + mixed.size()), splitter), NotASignedMessage);
}

TEST_F(MultipartSignedTest, EveryChunkingGivesTheSameVerdict) {
  const std::string message = AssembleSignedMessage(kContent, "sha-256", {Signature({{"signer", "sha256"}})});
  TestPolicy policy({"root"});
  // Cuts fall at 0, 41, 82 and so on, each giving two pieces, with an empty first piece at 0. A
  // fresh maker is used each time and the policy is applied after End.
  for (std::size_t cut = 0; cut <= message.size(); cut += 41) {
    SCOPED_TRACE(cut);
    VerifiedSignatures collector;
    SignedMessageMaker maker;
    MessageMaker messages(maker.Bind(IgnoreReceiverInstance(), collector));
    LineMaker lines(messages);
    lines.Begin();
    lines.Receive(message.data(), message.data() + cut);
    lines.Receive(message.data() + cut, message.data() + message.size());
    lines.End();
    collector.ApplyPolicy(policy);
    EXPECT_EQ(VerdictText(collector), "");
  }
}

// Records what a MultipartSignedSplitter hands over.
class PartLog : public MultipartSignedReceiver {
 public:
  // Writes "[" at Begin, the text, "|" for each break and "]" at End into a shared string, so both
  // parts appear in log in the order they arrive.
  class Lines : public LineReceiver {
   public:
    explicit Lines(std::string& text) : text_(text) {}
    void Begin(std::uint64_t) override { text_ += "["; }
    void Receive(const char* begin, const char* end) override { text_.append(begin, end); }
    void LineBreak(std::uint64_t, std::uint64_t) override { text_ += "|"; }
    void End(std::uint64_t) override { text_ += "]"; }

   private:
    std::string& text_;
  };

  void Begin(std::uint64_t) override { log += "begin "; }
  // Keeps the digest set that comes with the signed part.
  LineReceiver& SignedPart(DigestNidSet set) override {
    digests = set;
    log += "signed";
    return signedLines_;
  }
  LineReceiver& SignaturePart() override {
    log += " signature";
    return signatureLines_;
  }
  void End(std::uint64_t) override { log += " end"; }

  std::string log;
  DigestNidSet digests;

 private:
  Lines signedLines_{log};
  Lines signatureLines_{log};
};

TEST_F(MultipartSignedTest, TheSplitterHandsOverBothPartsUnchecked) {
  const std::string message =
      AssembleSignedMessage("Content-Type: text/plain\r\n\r\nhi\r\n", "sha-256,sha-384", {"not a signature"});
  PartLog parts;
  MultipartSignedSplitter splitter(parts);
  ReadMessageFromRange(TextRange(message.data(), message.data() + message.size()), splitter);
  EXPECT_EQ(parts.digests, DigestNidSet(kNidSHA256, kNidSHA384));
  // The signed part's lines are its header, the empty line and hi, each followed by a break. Only
  // the start and end of the log are compared, since the signature part's lines depend on how
  // AssembleSignedMessage writes it.
  EXPECT_EQ(parts.log.substr(0, 48), "begin signed[Content-Type: text/plain||hi|] sign");
  EXPECT_EQ(parts.log.substr(parts.log.size() - 4), " end");

  std::string signedText;
  PartLog::Lines lines(signedText);
  // The ignorer passes only the signed part on to lines, so signedText holds that part alone.
  MultipartSignedSignatureIgnorer ignorer(lines);
  MultipartSignedSplitter ignoring(ignorer);
  ReadMessageFromRange(TextRange(message.data(), message.data() + message.size()), ignoring);
  EXPECT_EQ(signedText, "[Content-Type: text/plain||hi|]");
}

// A reader of nested parts that splits multipart/signed bodies with the factory and logs the bodies
// of the messages it gets.
class NestedSignedReader : public MessagePartReceiver {
 public:
  void BeginMessage(std::uint64_t) override {}
  DataReceiver& Header(std::uint64_t, TextRange) override { return NullDataReceiver(); }
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t) override { return bodies_; }
  void EndMessage(std::uint64_t) override { ++messages; }
  // Only multipart/signed bodies are split; other bodies go to the logged lines, and every header
  // is dropped.
  bool SplitsBody(std::uint64_t, ContentTypeCode type) override { return type == ContentTypes::kMultipartSigned; }
  void EndSplitMessage(std::uint64_t, ContentTypeCode) override {}
  MessageSplitterFactory& SplitterFactory(ContentTypeCode) override { return factory_; }
  ContentTypeCode DefaultPartType(ContentTypeCode) override { return ContentTypes::kTextPlain; }

  std::string bodies;
  int messages = 0;

 private:
  PartLog::Lines bodies_{bodies};
  CheckSignatureSplitterFactory factory_;
};

TEST_F(MultipartSignedTest, NestedSignedPartsReachTheReaderAsMessages) {
  const std::string message = AssembleSignedMessage("Content-Type: text/plain\r\n\r\ninner\r\n", "sha-256",
                                                    {Signature({{"signer", "sha256"}})});
  NestedSignedReader reader;
  MessagePartMaker parts;
  parts.SetClient(&reader);
  // The same MessagePartMaker and reader serve two reads, so the second read must not depend on
  // the first. A count of 2 means one EndMessage per read, and only the inner body is logged.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    reader.bodies.clear();
    ReadMessageFromRange(TextRange(message.data(), message.data() + message.size()), parts);
    EXPECT_EQ(reader.bodies, "[inner|]");
  }
  EXPECT_EQ(reader.messages, 2);
}

}  // namespace
