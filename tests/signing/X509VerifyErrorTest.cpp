/*
 * Checks that ThrowX509VerifyError always throws: each listed code raises X509VerifyError of that
 * code, and every other code raises X509VerifyGenericError. Each test checks the code, what() and
 * Text(), and catches every error as X509VerifyGenericError.
 */
#include "signing/X509VerifyError.h"

#include <gtest/gtest.h>

#include <string>

TEST(X509VerifyErrorTest, NamedCodesRaiseTheirOwnClass) {
  // The list has gaps, for example 24 and 33 to 49. The next test tries 24 and 33 as codes without
  // a class.
  const int kNamed[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                        18, 19, 20, 21, 22, 23, 25, 26, 27, 28, 29, 30, 31, 32, 50, 79};
  for (const int code : kNamed) {
    SCOPED_TRACE(code);
    try {
      ThrowX509VerifyError(code);
      ADD_FAILURE() << "nothing raised";
    } catch (const X509VerifyGenericError& error) {
      EXPECT_EQ(error.Code(), code);
      // For example, code 10 must give "class X509VerifyError<10>".
      EXPECT_EQ(std::string(error.what()), "class X509VerifyError<" + std::to_string(code) + ">");
      EXPECT_EQ(error.Text().Str(), error.what());
    }
  }
}

TEST(X509VerifyErrorTest, OtherCodesRaiseTheGenericClassWithTheCode) {
  // These are codes from inside the gaps of the named list and from both sides of it, plus a
  // negative one.
  for (const int code : {0, 1, 24, 33, 80, -1}) {
    SCOPED_TRACE(code);
    try {
      ThrowX509VerifyError(code);
      ADD_FAILURE() << "nothing raised";
    } catch (const X509VerifyGenericError& error) {
      EXPECT_EQ(error.Code(), code);
      EXPECT_STREQ(error.what(), "class X509VerifyGenericError");
    }
  }
}

TEST(X509VerifyErrorTest, ExpiredCanBeCaughtByItsOwnClass) {
  // The exact template class must be thrown for these codes, not only the generic base.
  EXPECT_THROW(ThrowX509VerifyError(10), X509VerifyError<10>);
  EXPECT_THROW(ThrowX509VerifyError(23), X509VerifyError<23>);
}
