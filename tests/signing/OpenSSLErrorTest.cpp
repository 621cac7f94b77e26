#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evperr.h>

#include <string>
#include <thread>

#include "signing/CryptoRandom.h"
#include "signing/OpenSSLError.h"

namespace {

TEST(OpenSSLErrorTest, TextComesFromTheRaisingThreadsQueue) {
  ERR_clear_error();
  const unsigned long first = ERR_PACK(ERR_LIB_EVP, 0, EVP_R_UNSUPPORTED_ALGORITHM);
  const unsigned long second = ERR_PACK(ERR_LIB_USER, 0, 4000);  // a reason with no string
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  ERR_raise(ERR_LIB_USER, 4000);
  const RAND_bytesFailed error;
  EXPECT_EQ(ERR_peek_error(), 0u);  // taken off the queue

  const std::string expected = OpenSSLReasonText(first) + "; " + OpenSSLReasonText(second) + " (class RAND_bytesFailed)";
  EXPECT_EQ(OpenSSLReasonText(second), "Error reason string is null, code = " + std::to_string(second) + ".\n");
  EXPECT_NE(OpenSSLReasonText(first).find("unsupported"), std::string::npos);

  // Read on another thread, whose own queue is empty.
  std::string whatThere, textThere;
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
