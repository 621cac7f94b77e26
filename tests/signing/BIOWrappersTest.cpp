/*
 * Checks the BIO wrappers: a writer BIO that passes its bytes on to a DataReceiver, a read-only
 * memory BIO over caller bytes and a digest BIO, together with the WriteToBIO and FlushBIO helpers
 * that turn OpenSSL failures into exceptions.
 */
#include "signing/BIOWrappers.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "signing/OpenSSLError.h"
#include "text/DataStreams.h"

namespace {

// Counts Begin and End so a test can show the writer BIO never calls them.
class CollectingReceiver : public DataReceiver {
 public:
  std::string bytes;
  int begins = 0, ends = 0;
  void Begin() override { ++begins; }
  void Receive(const char* begin, const char* end) override { bytes.append(begin, end); }
  void End() override { ++ends; }
};

// Throws from Receive to show the exception is stopped at the BIO and reported as a write failure.
class RaisingReceiver : public DataReceiver {
 public:
  void Begin() override {}
  void Receive(const char*, const char*) override { throw std::runtime_error("disk full"); }
  void End() override {}
};

}  // namespace

TEST(BIOWrappersTest, DataWriterForwardsWritesAndPutsAndFlushesWithoutTellingTheReceiver) {
  CollectingReceiver receiver;
  BioPtr bio = NewDataWriterBIO(receiver);
  WriteToBIO(bio.get(), LiteralRange("-----BEGIN"));
  // BIO_puts returns the 18 bytes of " CERTIFICATE-----\n".
  EXPECT_EQ(BIO_puts(bio.get(), " CERTIFICATE-----\n"), 18);
  EXPECT_EQ(FlushBIO(bio.get()), 1);
  EXPECT_EQ(receiver.bytes, "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(receiver.begins, 0);
  EXPECT_EQ(receiver.ends, 0);
  EXPECT_STREQ(BIO_method_name(bio.get()), "data writer");
}

TEST(BIOWrappersTest, ReceiverFailureBecomesAWriteFailureInsideOpenSSL) {
  RaisingReceiver receiver;
  BioPtr bio = NewDataWriterBIO(receiver);
  // The exception does not cross OpenSSL: write and puts both return -1, and WriteToBIO turns that
  // into BIOWriteFailed.
  EXPECT_EQ(BIO_write(bio.get(), "x", 1), -1);
  EXPECT_EQ(BIO_puts(bio.get(), "x"), -1);
  EXPECT_THROW(WriteToBIO(bio.get(), LiteralRange("abc")), BIOWriteFailed);
}

TEST(BIOWrappersTest, EmptyWriteMakesNoCall) {
  // A null BIO would fail any OpenSSL call.
  EXPECT_EQ(WriteToBIO(nullptr, TextRange()), nullptr);
  // Empties the OpenSSL error queue so errors left by earlier tests cannot shape the throws below.
  ERR_clear_error();
  // A non-empty write to a null BIO and a flush of one both throw.
  EXPECT_THROW(WriteToBIO(nullptr, LiteralRange("a")), BIOWriteFailed);
  EXPECT_THROW(FlushBIO(nullptr), FlushBIOFailed);
}

TEST(BIOWrappersTest, MemoryBIOReadsTheBytesInPlaceAndAnEmptyOneReadsNothing) {
  const std::string text = "MIIB";
  BioPtr bio = NewMemoryBIO(StringRange(text));
  char buffer[8] = {};
  // The read gives exactly the four bytes of text.
  EXPECT_EQ(BIO_read(bio.get(), buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), text);

  BioPtr empty = NewMemoryBIO(TextRange());
  EXPECT_LE(BIO_read(empty.get(), buffer, sizeof buffer), 0);
  EXPECT_EQ(BIO_write(empty.get(), "x", 1), -1) << "memory BIOs over caller bytes are read-only";
  // Empties the error queue that the refused write filled.
  ERR_clear_error();
}

TEST(BIOWrappersTest, DigestBIONeedsADigest) {
  ERR_clear_error();
  // A null digest is refused with NewDigestBIOFailed.
  EXPECT_THROW(NewDigestBIO(nullptr), NewDigestBIOFailed);
  BioPtr bio = NewDigestBIO(EVP_sha256());
  const EVP_MD* md = nullptr;
  BIO_get_md(bio.get(), &md);
  EXPECT_EQ(md, EVP_sha256());
}
