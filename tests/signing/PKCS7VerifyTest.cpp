/*
 * Tests PKCS7 signature verification: ReadSignedMessage parses a message built from the content
 * and detached PKCS7 signatures into a VerifiedSignatures collector, and a TestPolicy decides
 * which chains are trusted. VerdictText turns the outcome into a string that the cases expect to
 * be empty when a signature is authorized. The cases cover which digests are accepted,
 * cross-referencing sibling signatures, policy refusals, expired signers, trusted store resets and
 * partial chains. They also cover copies, certificates supplied beside the message, which PKCS7
 * types are collected, strict decoding of the multiple-signatures value and the DER order of
 * encoded attribute stacks.
 */
#include "signing/PKCS7Verify.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SignatureTestSupport.h"
#include "signing/Digests.h"
#include "signing/X509Certificates.h"
#include "signing/X509VerifyError.h"

namespace {

// The MIME part that every case signs and that each message carries as its content.
const std::string kContent = "Content-Type: text/plain\r\n\r\nmultiple signatures\r\n";

// Copies the common-name range into a string that no longer depends on the certificate.
std::string SubjectCommonName(X509* certificate) {
  const TextRange name = SubjectCommonNameText(certificate);
  return std::string(name.begin(), name.end());
}

class PKCS7VerifyTest : public ::testing::Test {
 protected:
  // The shared test PKI, whose certificates are picked by labels such as "root" and "signer".
  const SignatureTestPKI& pki = SignatureTestPKI::Instance();

  // By default micalg names sha1, sha-256 and sha-384, covering every signer a case may use; cases
  // pass a narrower list where needed.
  std::string Message(PKCS7* pkcs7, const std::string& micalg = "sha1,sha-256,sha-384") const {
    return AssembleSignedMessage(kContent, micalg, {PKCS7DER(pkcs7)});
  }
};

// Only SHA-256 and SHA-384 give an empty verdict; any other digest is refused with its name in the
// text.
TEST_F(PKCS7VerifyTest, OnlySHA256AndSHA384SignaturesAreAccepted) {
  const struct {
    const char* digest;
    const char* micalg;
    const char* verdict;
  } kCases[] = {
      {"sha256", "sha-256", ""},
      {"sha384", "sha-384", ""},
      {"sha1", "sha1", "class NoAuthorizedSignature (Digest Algorithm \"sha1\" not allowed or invalid)"},
      {"md5", "md5", "class NoAuthorizedSignature (Digest Algorithm \"md5\" not allowed or invalid)"},
      {"sha224", "sha-224", "class NoAuthorizedSignature (Digest Algorithm \"sha224\" not allowed or invalid)"},
      {"sha512", "sha-512", "class NoAuthorizedSignature (Digest Algorithm \"sha512\" not allowed or invalid)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.digest);
    VerifiedSignatures collector;
    TestPolicy policy({"root"});
    ReadSignedMessage(Message(SignDetached(kContent, {{"signer", c.digest}}).get(), c.micalg), collector, policy);
    EXPECT_EQ(VerdictText(collector), c.verdict);
  }
}

// With cross-referencing, the SHA-256 and SHA-384 signer infos vouch for each other and both are
// authorized, while the SHA-1 one is dropped.
TEST_F(PKCS7VerifyTest, StrongSiblingsVouchForEachOther) {
  const PKCS7Ptr pkcs7 =
      SignDetached(kContent, {{"signer", "sha1"}, {"signer", "sha256"}, {"signer", "sha384"}}, {.crossReference = true});
  VerifiedSignatures collector;
  TestPolicy policy({"root"});
  ReadSignedMessage(Message(pkcs7.get()), collector, policy);
  ASSERT_EQ(collector.Signers().size(), 2u);
  EXPECT_EQ(collector.RequireAuthorized(), 2u);
  // The SHA-1 SignerInfo was refused by its digest, before its attributes were looked at.
  ASSERT_NE(collector.RecordedError(), nullptr);
  EXPECT_EQ(collector.RecordedError()->HeldType(), typeid(NoAuthorizedDigestAlgorithm));
}

TEST_F(PKCS7VerifyTest, MultipleSignatureAttributesThatAreNotSatisfied) {
  // Deletes and frees the signer info at index 1, the SHA-256 one of the three, so the SHA-384
  // sibling's reference finds no match.
  const auto withoutSecond = [](PKCS7Ptr pkcs7) {
    PKCS7_SIGNER_INFO_free(sk_PKCS7_SIGNER_INFO_delete(PKCS7_get_signer_info(pkcs7.get()), 1));
    return pkcs7;
  };
  // Each case breaks the cross-reference in a different way; no signer may be authorized, and the
  // verdict must name the multi-signature check.
  const struct {
    const char* name;
    std::function<PKCS7Ptr()> make;
  } kCases[] = {
      {"the SHA-256 sibling removed",
       [&] {
         return withoutSecond(SignDetached(kContent, {{"signer", "sha1"}, {"signer", "sha256"}, {"signer", "sha384"}},
                                           {.crossReference = true}));
       }},
      {"raw digests instead of their hex text",
       [&] {
         return SignDetached(kContent, {{"signer", "sha256"}, {"signer", "sha384"}},
                             {.crossReference = true, .rawAttributeDigest = true});
       }},
      {"siblings of different subjects under one key",
       [&] {
         // "signer-twin" has its own subject but the key of "signer", given as the third field.
         return SignDetached(kContent, {{"signer", "sha256"}, {"signer-twin", "sha384", "signer"}}, {.crossReference = true});
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VerifiedSignatures collector;
    TestPolicy policy({"root"});
    ReadSignedMessage(Message(c.make().get()), collector, policy);
    EXPECT_TRUE(collector.Signers().empty());
    const std::string verdict = VerdictText(collector);
    EXPECT_NE(verdict.find("(class VerifyMultiSignaturesFailed)"), std::string::npos) << verdict;
  }
}

TEST_F(PKCS7VerifyTest, APolicyRefusalIsRecordedAndTheLastOneReported) {
  const PKCS7Ptr pkcs7 = SignDetached(kContent, {{"signer", "sha256"}, {"signer-twin", "sha384", "signer"}});
  // refuse(who) builds a policy check that throws TestRefusal for the signer with that common
  // name, or for every signer when who is empty.
  const auto refuse = [](const std::string& who) {
    return [who](const SignerChain& chain) {
      const std::string name = SubjectCommonName(chain.signer.certificate);
      if (who.empty() || name == who) throw TestRefusal(LiteralRange("refused"));
    };
  };
  {
    SCOPED_TRACE("the first refused, the second accepted");
    VerifiedSignatures collector;
    // Only "Test Signer" is refused, so one chain is authorized and the refusal is still recorded.
    TestPolicy policy({"root"}, refuse("Test Signer"));
    ReadSignedMessage(Message(pkcs7.get(), "sha-256,sha-384"), collector, policy);
    EXPECT_EQ(collector.RequireAuthorized(), 2u);
    ASSERT_EQ(collector.AuthorizedChainCount(), 1u);
    // The first certificate of the authorized chain is the signer itself.
    EXPECT_EQ(SubjectCommonName(X509StackValue(collector.AuthorizedChain(0), 0)), "Test Signer Twin");
    ASSERT_NE(collector.RecordedError(), nullptr);
  }
  {
    SCOPED_TRACE("both refused");
    VerifiedSignatures collector;
    std::vector<std::string> refused;
    TestPolicy policy({"root"}, [&](const SignerChain& chain) {
      refused.push_back(SubjectCommonName(chain.signer.certificate));
      throw TestRefusal(TextRange(refused.back().data(), refused.back().data() + refused.back().size()));
    });
    ReadSignedMessage(Message(pkcs7.get(), "sha-256,sha-384"), collector, policy);
    // The verdict shows only the last refusal, here the twin's.
    EXPECT_EQ(VerdictText(collector), "class NoAuthorizedSignature (Test Signer Twin)");
  }
}

TEST_F(PKCS7VerifyTest, ExpiredSignersPassOnlyTheTimeTolerantCheckWithoutClientVersion) {
  const struct {
    const char* signer;
    bool tolerant;
    bool accepted;
  } kCases[] = {
      {"expired", false, false},
      {"expired", true, true},
      {"expired-versioned", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.signer) + (c.tolerant ? " tolerant" : " strict"));
    VerifiedSignatures collector;
    TestPolicy policy({"root"});
    // InstallVerifyCallback enables the time-tolerant check; per the cases, it lets "expired" pass
    // but not "expired-versioned".
    if (c.tolerant) policy.InstallVerifyCallback();
    ReadSignedMessage(Message(SignDetached(kContent, {{c.signer, "sha256"}}).get(), "sha-256"), collector, policy);
    EXPECT_EQ(VerdictText(collector), c.accepted ? "" : "class NoAuthorizedSignature (class X509VerifyError<10>)");
  }
}

TEST_F(PKCS7VerifyTest, AResetStoreKeepsOnlyTheCallback) {
  TestPolicy policy({"root"});
  policy.InstallVerifyCallback();
  policy.ResetTrustedStore();
  const PKCS7Ptr pkcs7 = SignDetached(kContent, {{"expired", "sha256"}});
  VerifiedSignatures collector;
  ReadSignedMessage(Message(pkcs7.get(), "sha-256"), collector, policy);
  // After the reset the store holds no root, so even with the callback kept the expired signer
  // fails.
  EXPECT_EQ(VerdictText(collector), "class NoAuthorizedSignature (class X509VerifyError<20>)");
  policy.AddTrustedCertificate(pki.Certificate("root").get());
  // ApplyPolicy verifies again what the collector already holds, without reading the message a
  // second time.
  collector.ApplyPolicy(policy);
  EXPECT_EQ(VerdictText(collector), "");
}

TEST_F(PKCS7VerifyTest, APartialChainEndsAtAnyTrustedCertificate) {
  // Trusting the signer itself is enough only when partial chains are allowed.
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial);
    TestPolicy policy({"signer"});
    if (partial) policy.AllowPartialChain();
    VerifiedSignatures collector;
    ReadSignedMessage(Message(SignDetached(kContent, {{"signer", "sha256"}}).get(), "sha-256"), collector, policy);
    // The verdict is empty exactly when partial chains are allowed.
    EXPECT_EQ(VerdictText(collector).empty(), partial);
  }
}

TEST_F(PKCS7VerifyTest, ACopyVerifiesOnItsOwn) {
  auto original = std::make_unique<VerifiedSignatures>();
  TestPolicy policy({"root"});
  ReadSignedMessage(Message(SignDetached(kContent, {{"signer", "sha256"}, {"signer", "sha384"}}).get(), "sha-256,sha-384"),
                    *original, policy);
  const VerifiedSignatures copy(*original);
  ASSERT_EQ(copy.Signers().size(), 2u);
  // The copy holds its own signed data objects, so it still verifies after the original is
  // destroyed, and so does a copy of it.
  EXPECT_NE(copy.SignedData(0), original->SignedData(0));
  original.reset();
  VerifiedSignatures again(copy);
  again.ApplyPolicy(policy);
  EXPECT_EQ(again.RequireAuthorized(), 2u);
  EXPECT_EQ(again.AuthorizedChainCount(), 2u);
}

TEST_F(PKCS7VerifyTest, UntrustedCertificatesStandInForMissingOnes) {
  // A signature without certificates verifies with certificates supplied beside it.
  PKCS7Ptr pkcs7 = SignDetached(kContent, {{"signer", "sha256"}});
  // Removes every certificate from the signature, so the signer's certificate must come from
  // elsewhere.
  sk_X509_pop_free(pkcs7->d.sign->cert, X509_free);
  pkcs7->d.sign->cert = nullptr;
  VerifiedSignatures collector;
  TestPolicy policy({"root"});
  ReadSignedMessage(Message(pkcs7.get(), "sha-256"), collector, policy);
  // Without the signer's certificate nothing verifies.
  EXPECT_EQ(VerdictText(collector), "class NoVerifiedSignature");

  X509StackPtr extra = NewX509Stack();
  PushX509(extra.get(), pki.Certificate("signer").get());
  VerifiedSignatures supplied;
  // Certificates added here take part in chain building for later reads.
  supplied.AddUntrustedCertificates(extra.get());
  ReadSignedMessage(Message(pkcs7.get(), "sha-256"), supplied, policy);
  EXPECT_EQ(VerdictText(supplied), "");
  // Clearing for the next message keeps them.
  supplied.Clear();
  EXPECT_EQ(X509StackSize(supplied.UntrustedCertificates()), 1);
}

// A plain data PKCS7 and signed data with attached content are both ignored; only detached signed
// data is counted.
TEST_F(PKCS7VerifyTest, OnlyDetachedSignedDataIsCollected) {
  VerifiedSignatures collector;
  PKCS7Ptr data(PKCS7_new());
  PKCS7_set_type(data.get(), NID_pkcs7_data);
  collector.AddPKCS7(std::move(data));
  PKCS7Ptr attached = SignDetached(kContent, {{"signer", "sha256"}});
  PKCS7_set_detached(attached.get(), 0);
  // Gives the signature attached content of one byte, so it is no longer detached.
  PKCS7_set_content(attached.get(), PKCS7_new());
  PKCS7_set_type(attached->d.sign->contents, NID_pkcs7_data);
  ASN1_OCTET_STRING_set(attached->d.sign->contents->d.data, reinterpret_cast<const unsigned char*>("x"), 1);
  collector.AddPKCS7(std::move(attached));
  EXPECT_EQ(collector.SignedDataCount(), 0u);
  collector.AddPKCS7(SignDetached(kContent, {{"signer", "sha256"}}));
  EXPECT_EQ(collector.SignedDataCount(), 1u);
}

// Builds a byte string from int values, each cast to char.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

TEST_F(PKCS7VerifyTest, MultipleSignatureValuesAreDecodedStrictly) {
  // AlgorithmIdentifiers of SHA-256 and rsaEncryption with NULL parameters.
  const std::string sha256 = Bytes({0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00});
  const std::string rsa = Bytes({0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00});
  const std::string hash = Bytes({0x04, 0x02}) + "ab";
  const std::string inner = Bytes({0x30, static_cast<int>(sha256.size() + hash.size())}) + sha256 + hash;
  const std::string innerOctets = Bytes({0x04, static_cast<int>(inner.size())}) + inner;
  const std::string body = sha256 + rsa + innerOctets;
  const std::string definite = Bytes({0x30, static_cast<int>(body.size())}) + body;
  // The indefinite form shares the body and ends with the end marker.
  const std::string indefinite = Bytes({0x30, 0x80}) + body + Bytes({0, 0});

  // Both forms must decode to the same fields, with the two hash bytes as attributesHash.
  for (const std::string& good : {definite, indefinite}) {
    const MultipleSignaturesValue value = DecodeMultipleSignaturesValue(TextRange(good.data(), good.data() + good.size()));
    EXPECT_EQ(value.bodyHashNid, kNidSHA256);
    EXPECT_EQ(value.signatureNid, NID_rsaEncryption);
    EXPECT_EQ(value.attributesHashNid, kNidSHA256);
    EXPECT_EQ(value.attributesHash, "ab");
  }
  // Each malformed input must throw rather than decode partially.
  const struct {
    const char* name;
    std::string bytes;
  } kBad[] = {
      {"empty", ""},
      {"truncated", definite.substr(0, definite.size() - 1)},
      {"a byte after the value", definite + Bytes({0})},
      {"outer length longer than its contents", Bytes({0x30, static_cast<int>(body.size() + 2)}) + body + Bytes({0x05, 0x00})},
      {"indefinite without end marker", Bytes({0x30, 0x80}) + body},
      {"a SET instead of a SEQUENCE", Bytes({0x31, static_cast<int>(body.size())}) + body},
      {"no inner octets", Bytes({0x30, static_cast<int>(sha256.size() + rsa.size())}) + sha256 + rsa},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(DecodeMultipleSignaturesValue(TextRange(c.bytes.data(), c.bytes.data() + c.bytes.size())),
                 DeserializePKCS7MultipleSignaturesAttributeFailed);
  }
}

TEST_F(PKCS7VerifyTest, AttributeStacksEncodeInDEROrder) {
  AttributeStackPtr stack = NewAttributeStack();
  // An empty stack still encodes as an empty SET.
  EXPECT_EQ(EncodeAttributeStack(stack.get()), (std::vector<unsigned char>{0x31, 0x00}));
  const PKCS7Ptr pkcs7 = SignDetached(kContent, {{"signer", "sha256"}});
  PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(pkcs7.get()), 0);
  // Pushed in reverse order, encoded as the signature covers them.
  for (int i = sk_X509_ATTRIBUTE_num(info->auth_attr) - 1; i >= 0; --i) {
    PushAttribute(stack.get(), DuplicateAttribute(sk_X509_ATTRIBUTE_value(info->auth_attr, i)));
  }
  unsigned char* signedForm = nullptr;
  // The reference is OpenSSL's encoding of the signed attributes, the form the signature covers;
  // EncodeAttributeStack must match it whatever the push order.
  const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(info->auth_attr), &signedForm, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
  const std::vector<unsigned char> expected(signedForm, signedForm + length);
  // ASN1_item_i2d allocated the buffer, so it is freed with OPENSSL_free once copied.
  OPENSSL_free(signedForm);
  EXPECT_EQ(EncodeAttributeStack(stack.get()), expected);
}

}  // namespace
