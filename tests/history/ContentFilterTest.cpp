/*
 * Tests how filter texts are split into value lists. Commas alone cut option values, and header
 * texts are cut by a word or phrase pattern. FilterValues adders pick the pattern that suits each
 * field. The tests also cover how a ContentFilter becomes active, how its day count sets a cut-off
 * time, and the layout of the text block written for a site.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/ContentFilter.h"
#include "text/DataStreams.h"

namespace {

std::vector<std::string> Texts(const FilterValueList& list) {
  std::vector<std::string> texts;
  for (const AutoUString<UTF8>& value : list) texts.push_back(value.Str());
  return texts;
}

using Values = std::vector<std::string>;

// Each piece is trimmed of blanks, tabs and line ends, and empty pieces are dropped. Duplicates
// are kept, and semicolons and bars stay inside a value.
TEST(ContentFilter, OptionValuesAreCutAtCommasOnly) {
  const struct {
    const char* text;
    Values values;
  } kCases[] = {
      {"KB1, KB2,,KB3 ", {"KB1", "KB2", "KB3"}},
      {"Micro, Apple", {"Micro", "Apple"}},
      {",,", {}},
      {"", {}},
      {"Windows 10; Windows 11|x", {"Windows 10; Windows 11|x"}},
      {"A, A", {"A", "A"}},
      {" \t\r\n", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    FilterValueList list;
    SplitOptionValues(CStringRange(c.text), list);
    EXPECT_EQ(Texts(list), c.values);
  }
}

// Words cuts at blanks, commas, semicolons and bars and keeps each value once, as "CVE-1" shows. A
// leading ", " yields "," as a value of its own. Phrases cuts at commas, semicolons and bars but
// keeps inner blanks.
TEST(ContentFilter, HeaderTextsAreSplitByTheirPatternIntoDistinctValues) {
  const struct {
    const char* text;
    FilterValuePattern pattern;
    Values values;
  } kCases[] = {
      {"CVE-1, CVE-2;CVE-3 | CVE-4", FilterValuePattern::Words, {"CVE-1", "CVE-2", "CVE-3", "CVE-4"}},
      {"Critical Important", FilterValuePattern::Words, {"Critical", "Important"}},
      {"CVE-1 CVE-1,CVE-2", FilterValuePattern::Words, {"CVE-1", "CVE-2"}},
      {", A", FilterValuePattern::Words, {",", "A"}},
      {"", FilterValuePattern::Words, {}},
      {"  lone  ", FilterValuePattern::Words, {"lone"}},
      {"A ,B ; C", FilterValuePattern::Words, {"A", "B", "C"}},
      {"Windows 10; Windows 11", FilterValuePattern::Phrases, {"Windows 10", "Windows 11"}},
      {"Windows 10", FilterValuePattern::Phrases, {"Windows 10"}},
      {"a,b|c", FilterValuePattern::Phrases, {"a", "b", "c"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    FilterValueList list;
    SplitFilterValues(CStringRange(c.text), list, c.pattern);
    EXPECT_EQ(Texts(list), c.values);
  }
}

// Severity text is split into words, while product and family texts are split as phrases and
// trimmed. The second family text equals the first after trimming, so it is stored once.
TEST(ContentFilter, ProductTextsKeepBlanksWhateverWasSplitBefore) {
  FilterValues values;
  values.AddSeverityText(LiteralRange("Critical Low"));
  values.AddProductText(LiteralRange("Windows 10"));
  values.AddProductFamilyText(LiteralRange("  Windows Client "));
  values.AddProductFamilyText(LiteralRange("Windows Client"));
  EXPECT_EQ(Texts(values.Severities), (Values{"Critical", "Low"}));
  EXPECT_EQ(Texts(values.Products), (Values{"Windows 10"}));
  EXPECT_EQ(Texts(values.ProductFamilies), (Values{"Windows Client"}));
}

// Calling an adder activates the filter even when the text yields no value.
TEST(ContentFilter, AnOptionWithoutValuesStillActivatesTheFilter) {
  ContentFilter filter;
  EXPECT_FALSE(filter.Active);
  filter.AddSeverity(LiteralRange(",,"));
  EXPECT_TRUE(filter.Values.Severities.empty());
  EXPECT_TRUE(filter.Active);
}

// SetDays(30000) puts the cut-off 30000 * 86400 = 2592000000 seconds before now, within two
// seconds. Even INT_MAX days yields a cut-off before now with a year of at least 1. The copy owns
// its cut-off, so clearing the original leaves it set.
TEST(ContentFilter, DaysSetACutOffThatCopiesOwn) {
  ContentFilter filter;
  const DateTime before = DateTime::NowUtc();
  filter.SetDays(0);
  ASSERT_TRUE(filter.CutOff);
  EXPECT_LE(filter.CutOff->SecondsBetween(before), 0);
  EXPECT_LE(DateTime::NowUtc().SecondsBetween(*filter.CutOff), 1);
  filter.SetDays(30000);
  EXPECT_NEAR(static_cast<double>(DateTime::NowUtc().SecondsBetween(*filter.CutOff)), 30000.0 * 86400, 2);
  filter.SetDays(2147483647);
  EXPECT_TRUE(*filter.CutOff < DateTime::NowUtc());
  EXPECT_GE(filter.CutOff->date.year, 1u);
  ContentFilter copy = filter;
  filter.CutOff.Clear();
  EXPECT_TRUE(copy.CutOff);
}

// Collects every byte written so the site block can be compared as one string.
class StringWriter : public DataWriter {
 public:
  DataWriter& Write(const char* begin, const char* end) override {
    text.append(begin, end);
    return *this;
  }
  std::string text;
};

// Sections come in a fixed order and end with CRLF. Values are sorted by bytes, so "Alpha" comes
// before "alpha" and "beta". A section with no values shows "<<empty>>", and product families are
// never written.
TEST(ContentFilter, ASiteBlockListsSortedValuesOrEmptyPerSection) {
  FilterValues values;
  values.AddSourceText(LiteralRange("beta Alpha alpha"));
  values.AddSeverityText(LiteralRange("Critical"));
  values.AddCveText(LiteralRange("CVE-2, CVE-1"));
  values.AddProductFamilyText(LiteralRange("never written"));
  StringWriter writer;
  values.WriteSiteBlock(writer, LiteralRange("Patches"));
  EXPECT_EQ(writer.text,
            "Site: Patches\r\n"
            "Source-----------\r\n   Alpha\r\n   alpha\r\n   beta\r\n"
            "Category---------\r\n   <<empty>>\r\n"
            "Severity---------\r\n   Critical\r\n"
            "Product----------\r\n   <<empty>>\r\n"
            "SourceId---------\r\n   <<empty>>\r\n"
            "CVE--------------\r\n   CVE-1\r\n   CVE-2\r\n"
            "\r\n");
}

}  // namespace
