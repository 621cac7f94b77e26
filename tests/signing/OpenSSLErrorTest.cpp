/*
 * Checks that OpenSSL-failure exceptions take the raising thread's OpenSSL error queue when they
 * are built, and compose their text from the queued reasons. The reasons are joined by "; " and
 * followed by the type name in parentheses, or the text is the bare type name when the queue is
 * empty. Helpers provoke real OpenSSL failures: DER that does not parse, an empty PEM and a wrong
 * key password. ExpectedText drains the queue by hand and TextOfRaised raises after the same
 * failure, and the two texts must agree. Other cases check that the text is fixed at construction,
 * travels with copies and across threads, and that handle types free null and chained resources.
 */
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/evperr.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "signing/OpenSSLError.h"
#include "signing/OpenSSLHandles.h"

namespace {

TEST(OpenSSLErrorTest, TextComesFromTheRaisingThreadsQueue) {
  // Clear first so only the two entries raised below are on the queue.
  ERR_clear_error();
  // ERR_PACK builds the same packed code that ERR_raise queues, so the text can be computed
  // without reading the queue.
  const unsigned long first = ERR_PACK(ERR_LIB_EVP, 0, EVP_R_UNSUPPORTED_ALGORITHM);
  const unsigned long second = ERR_PACK(ERR_LIB_USER, 0, 4000);  // a reason with no string
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  ERR_raise(ERR_LIB_USER, 4000);
  // Construction takes both entries off the queue, which the peek that follows confirms.
  const RAND_bytesFailed error;
  EXPECT_EQ(ERR_peek_error(), 0u);  // taken off the queue

  const std::string expected = OpenSSLReasonText(first) + "; " + OpenSSLReasonText(second) + " (class RAND_bytesFailed)";
  // For a code with no registered reason string, OpenSSLReasonText is expected to give this
  // fallback, with the decimal code and a trailing newline.
  EXPECT_EQ(OpenSSLReasonText(second), "Error reason string is null, code = " + std::to_string(second) + ".\n");
  EXPECT_NE(OpenSSLReasonText(first).find("unsupported"), std::string::npos);

  // Read on another thread, whose own queue is empty.
  std::string whatThere, textThere;
  // The copy is read on a thread whose queue is empty, so matching text there shows the message
  // was captured at construction on the raising thread.
  std::thread other([&] {
    const RAND_bytesFailed copy(error);
    whatThere = copy.what();
    textThere = copy.Text().Str();
  });
  other.join();
  EXPECT_EQ(whatThere, expected);
  EXPECT_EQ(textThere, expected);
  EXPECT_EQ(std::string(error.what()), expected);
  EXPECT_EQ(std::string(error.what()), expected);  // composed once
}

TEST(OpenSSLErrorTest, EmptyQueueGivesTheTypeName) {
  ERR_clear_error();
  const RAND_bytesFailed error;
  EXPECT_STREQ(error.what(), "class RAND_bytesFailed");
  EXPECT_EQ(error.Text().Str(), "class RAND_bytesFailed");
}

}  // namespace

namespace {

// Each failure leaves its own entries on the calling thread's OpenSSL error queue.
void FailOnGarbageDer() {
  // These bytes do not parse as a certificate, so d2i_X509 returns null and queues its reasons.
  const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01};
  const unsigned char* p = garbage;
  X509Ptr certificate(d2i_X509(nullptr, &p, sizeof garbage));
  ASSERT_EQ(certificate, nullptr);
}

void FailOnEmptyPem() {
  // A zero-length memory BIO, so the PEM reader finds no start line.
  BioPtr empty(BIO_new_mem_buf("", 0));
  X509Ptr certificate(PEM_read_bio_X509(empty.get(), nullptr, nullptr, nullptr));
  ASSERT_EQ(certificate, nullptr);
}

std::string EncryptedKeyPem() {
  // Writes a P-256 key as PEM encrypted with AES-256-CBC under "right password", giving
  // FailOnWrongPassword a real file to fail on.
  PrivateKeyPtr key(EVP_EC_gen("P-256"));
  BioPtr out(BIO_new(BIO_s_mem()));
  char password[] = "right password";
  PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr, password);
  char* data = nullptr;
  // BIO_get_mem_data points data into the BIO's own buffer, so the string copies it before out is
  // freed.
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void FailOnWrongPassword(const std::string& pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char wrong[] = "wrong password";
  PrivateKeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, wrong));
  ASSERT_EQ(key, nullptr);
}

// The text the exception must show: the reasons of the queue, drained here by hand.
std::string ExpectedText(const std::function<void()>& fail, const std::string& typeName) {
  ERR_clear_error();
  fail();
  std::string reasons;
  // ERR_get_error removes entries oldest first, so two codes give "r1; r2 (type)", the order the
  // exception must use.
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    if (!reasons.empty()) reasons += "; ";
    reasons += OpenSSLReasonText(code);
  }
  return reasons.empty() ? typeName : reasons + " (" + typeName + ")";
}

template <class E>
std::string TextOfRaised(const std::function<void()>& fail) {
  ERR_clear_error();
  fail();
  try {
    // The exception is built right after fail() on the same thread, so it sees exactly fail()'s
    // entries; it is caught through the OpenSSLError base.
    throw E();
  } catch (const OpenSSLError& error) {
    return error.what();
  }
}

}  // namespace

TEST(OpenSSLErrorTest, TextListsTheRaisingThreadsQueueThenTheTypeName) {
  const std::string pem = EncryptedKeyPem();
  const struct {
    const char* name;
    std::function<void()> fail;
    const char* reasonInText;
  } kCases[] = {
      {"garbage DER", FailOnGarbageDer, nullptr},
      {"empty PEM", FailOnEmptyPem, "no start line"},
      {"wrong password", [&] { FailOnWrongPassword(pem); }, "bad decrypt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string expected = ExpectedText(c.fail, "class CreateX509Failed");
    // If a failure queued nothing, equal texts would prove nothing.
    ASSERT_NE(expected, "class CreateX509Failed") << "the failure queued nothing";
    // fail() runs again here, queuing the same entries ExpectedText drained.
    const std::string text = TextOfRaised<CreateX509Failed>(c.fail);
    EXPECT_EQ(text, expected);
    if (c.reasonInText) {
      EXPECT_NE(text.find(c.reasonInText), std::string::npos) << text;
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "raising must take the queue";
  }
}

TEST(OpenSSLErrorTest, OneEntryHasNoSeparator) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  const unsigned long known = ERR_peek_error();
  const EVP_add_digest_Failed one;
  // With a single entry there is no "; ", only the reason and the type in parentheses.
  EXPECT_EQ(std::string(one.what()), std::string(ERR_reason_error_string(known)) + " (class EVP_add_digest_Failed)");
}

TEST(OpenSSLErrorTest, TextIsFixedOnceRaisedAndTravelsWithCopies) {
  ERR_clear_error();
  FailOnEmptyPem();
  const PEMReadX509Failed error;
  const std::string first = error.what();

  // An entry queued after construction must not change the stored text and must stay queued for
  // the next failure.
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  EXPECT_EQ(error.what(), first);
  EXPECT_NE(ERR_peek_error(), 0u) << "entries queued after the raise belong to the next failure";
  ERR_clear_error();

  const PEMReadX509Failed copy(error);
  EXPECT_EQ(copy.what(), first);
  EXPECT_EQ(copy.Text().Str(), first);
}

TEST(OpenSSLErrorTest, TwoThreadsRaisingAtOnceEachGetTheirOwnReasons) {
  const std::string pem = EncryptedKeyPem();
  const auto failKey = [&] { FailOnWrongPassword(pem); };
  // The two expected texts must differ, or a mix-up between threads would go unnoticed.
  const std::string expectedPem = ExpectedText(FailOnEmptyPem, "class PEMReadX509Failed");
  const std::string expectedKey = ExpectedText(failKey, "class ReadPrivateKeyFailed");
  ASSERT_NE(expectedPem, expectedKey);

  constexpr int kRounds = 100;
  // The latch releases both threads together so their failures and raises overlap.
  std::latch start(2);
  std::vector<std::string> pemTexts, keyTexts;
  std::thread pemThread([&] {
    start.arrive_and_wait();
    // Each thread writes only its own vector, which is read only after join.
    for (int i = 0; i < kRounds; ++i) pemTexts.push_back(TextOfRaised<PEMReadX509Failed>(FailOnEmptyPem));
  });
  std::thread keyThread([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) keyTexts.push_back(TextOfRaised<ReadPrivateKeyFailed>(failKey));
  });
  pemThread.join();
  keyThread.join();
  for (const std::string& text : pemTexts) EXPECT_EQ(text, expectedPem);
  for (const std::string& text : keyTexts) EXPECT_EQ(text, expectedKey);
}

TEST(OpenSSLErrorTest, FipsRefusalIsAlsoAKeyReadFailure) {
  ERR_clear_error();
  try {
    // Caught as ReadPrivateKeyFailed, so the FIPS refusal must derive from it; with an empty queue
    // its text is its own type name.
    throw DisabledForFIPSReadFailed();
  } catch (const ReadPrivateKeyFailed& error) {
    EXPECT_STREQ(error.what(), "class DisabledForFIPSReadFailed");
  }
}

TEST(OpenSSLHandlesTest, NullHandlesReleaseNothingAndChainsReleaseEveryLink) {
  // Under LeakSanitizer a link left behind fails the run.
  PrivateKeyPtr key;
  X509Ptr certificate;
  X509StorePtr store;
  X509StackPtr stack;
  X509CRLPtr crl;
  BioPtr bio;
  BioChainPtr chain;
  PKCS7Ptr pkcs7;
  X509StoreContextPtr context;
  AuthorityKeyIdPtr keyId;

  // Three BIOs in one chain; BioChainPtr must free every link, and the sanitizer catches any left
  // behind.
  BioChainPtr three(BIO_new(BIO_f_md()));
  BIO_push(three.get(), BIO_new(BIO_f_buffer()));
  BIO_push(three.get(), BIO_new(BIO_s_null()));
  ASSERT_NE(BIO_next(BIO_next(three.get())), nullptr);
  // Moving leaves the source null, so only moved frees the chain.
  BioChainPtr moved = std::move(three);
  EXPECT_EQ(three, nullptr);

  X509StackPtr certificates(sk_X509_new_null());
  X509Ptr one(X509_new());
  ASSERT_GT(sk_X509_push(certificates.get(), one.get()), 0);
  X509_up_ref(one.get());  // the stack holds its own reference
}
