/*
 * Tests NumberText, which writes an integer in a given base with a leading minus for negatives and
 * can be zero-padded to a width. It also tests locale-aware decimal text through ICU, with
 * ScopedIcuLocale switching ICU's process-wide default locale for one block and restoring it when
 * the block ends. ParseFloatingPoint is checked on what it accepts (blanks anywhere, an optional
 * sign, infinity and NaN words) and on what it refuses. ParseSizeWithUnits is checked on unit
 * multipliers and on overflow past 64 bits.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <cmath>
#include <limits>

#include "foundation/Numerals.h"
#include "text/NumberText.h"

namespace {

TEST(NumberTextTest, BasesSignsAndPadding) {
  EXPECT_EQ(NumberText(std::uint32_t{255}, 16).Range().Str(), "ff");
  EXPECT_EQ(NumberText(std::uint64_t{0}, 10).Range().Str(), "0");
  EXPECT_EQ(NumberText(std::uint64_t{35}, 36).Range().Str(), "z");
  EXPECT_EQ(NumberText(-255, 16).Range().Str(), "-ff");
  EXPECT_EQ(NumberText(UINT64_MAX, 2).Range().Str(), std::string(64, '1'));
  // The magnitude of INT64_MIN is 2^63, which has no positive int64, yet it still prints as a 1
  // followed by 63 zeros.
  EXPECT_EQ(NumberText(INT64_MIN, 2).Range().Str(), "-1" + std::string(63, '0'));
  NumberText negative(std::int64_t{-42}, 10);
  // Padding counts digits only: a width of 4 gives "-0042", five characters with the sign outside
  // the width.
  negative.PadToWidth(4);
  EXPECT_EQ(negative.Range().Str(), "-0042");
  NumberText wide(std::uint8_t{7}, 10);
  wide.PadToWidth(64);
  EXPECT_EQ(wide.Range().size(), 64u);
  // The copy is compared after construction, so its Range must not refer back into the source
  // object.
  const NumberText copy = negative;  // a copy reads its own buffer
  EXPECT_EQ(copy.Range().Str(), "-0042");
  EXPECT_EQ(DecimalText(std::uint64_t{18446744073709551615u}).Str(), "18446744073709551615");
  EXPECT_EQ(DecimalText(std::int64_t{-7}).Str(), "-7");
}

// Switches ICU's default locale for one test.
class ScopedIcuLocale {
 public:
  // The default locale is saved before it is changed, so the destructor can put it back even if
  // the test fails inside the block.
  explicit ScopedIcuLocale(const char* name) : saved_(icu::Locale::getDefault()) {
    UErrorCode err = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(name), err);
  }
  ~ScopedIcuLocale() {
    UErrorCode err = U_ZERO_ERROR;
    icu::Locale::setDefault(saved_, err);
  }

 private:
  icu::Locale saved_;
};

TEST(NumberTextTest, LocaleGrouping) {
  {
    ScopedIcuLocale us("en_US");
    EXPECT_EQ(DecimalUString(1234567).Str(), "1,234,567");
    // The second argument fixes the number of fraction digits, so 1234.5 with 2 becomes
    // "1,234.50".
    EXPECT_EQ(LocaleNumberText(LiteralRange("1234.5"), 2).Str(), "1,234.50");
  }
  {
    ScopedIcuLocale india("en_IN");
    // The same number is grouped 12,34,567 under en_IN, showing that group sizes come from the
    // locale and are not fixed at three.
    EXPECT_EQ(DecimalUString(1234567).Str(), "12,34,567");
  }
  {
    ScopedIcuLocale german("de_DE");
    EXPECT_EQ(DecimalUString(1234567).Str(), "1.234.567");
  }
  EXPECT_EQ(LocaleNumberText(LiteralRange("12x"), 0).Str(), "12x");  // not a number: the text itself
}

TEST(ParseFloatingPointTest, Values) {
  const struct {
    const char* text;
    double value;
  } kCases[] = {
      {"1.5e3", 1500}, {".5", 0.5},   {"-.5", -0.5},     {"5.", 5},           {"1 2", 12},       {"+7", 7},
      {" - 3 ", -3},   {"1e-2", 0.01}, {"2E+2", 200},    {"0.1", 0.1},        {"1e 2", 100},     {"1e999", INFINITY},
      {"-1e999", -INFINITY},          {"1e-999", 0},     {"123456789012345678", 123456789012345678.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFloatingPoint(CStringRange(c.text)), c.value);
  }
  EXPECT_EQ(ParseFloatingPoint(LiteralRange("INFINITY")), INFINITY);
  EXPECT_EQ(ParseFloatingPoint(LiteralRange(" -inf ")), -INFINITY);
  EXPECT_TRUE(std::isnan(ParseFloatingPoint(LiteralRange("NaN"))));
}

TEST(ParseFloatingPointTest, Refusals) {
  // Each text here lacks something a number needs or has something extra: "in" is an unfinished
  // word, "-nan" a signed NaN, and "1,5" uses a comma where only a point counts.
  for (const char* text : {"1e", "1.5.5", "-nan", "", "1n", "abc", "1-", "--1", "1e+", ".", "1e2.5", "1,5", "in"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ParseFloatingPoint(CStringRange(text)), NotAFloatingPoint);
  }
}

TEST(ParseSizeWithUnitsTest, Values) {
  const struct {
    const char* text;
    std::uint64_t value;
  } kCases[] = {{"12KB", 12288},       {"5 MB", 5242880},         {"1.5MB", 1048576},
                {"2kb", 2},            {"MB", 0},                 {"12", 12},
                {"1GB", 1073741824},   {"1TB", 1099511627776ull}, {"16777215TB", 18446742974197923840ull},
                {"18446744073709551615", UINT64_MAX}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSizeWithUnits(CStringRange(c.text)), c.value);
  }
  for (const char* text : {"16777216TB", "18446744073709551616", "99999999999999999999KB"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ParseSizeWithUnits(CStringRange(text)), NumeralTooLarge);
  }
}

}  // namespace
