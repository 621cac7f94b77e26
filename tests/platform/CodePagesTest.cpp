/*
 * Checks that ProcessLocaleCodeset and GetACP follow the locale set with setlocale, UTF-8 giving
 * 65001 and the C locale's codeset 20127, then restores the environment's locale.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "platform/CodePages.h"

namespace {

TEST(CodePagesTest, AnsiCodePageOfTheProcessLocale) {
  const struct {
    const char* locale;
    const char* codeset;
    std::uint32_t codePage;
  } kCases[] = {
      {"C.UTF-8", "UTF-8", 65001},
      {"C", "ANSI_X3.4-1968", 20127},  // a single-byte codeset
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.locale);
    ASSERT_NE(std::setlocale(LC_ALL, c.locale), nullptr);
    EXPECT_EQ(WindowsPlatform::ProcessLocaleCodeset(), c.codeset);
    EXPECT_EQ(GetACP(), c.codePage);
  }
  std::setlocale(LC_ALL, "");
}

}  // namespace
