/*
 * Cuts texts into lists of filter values and writes one site's block of the filter listing. Header
 * texts from a site's content go through SplitFilterValues, which finds each value and its
 * separator with a regular expression and adds each trimmed piece only once. Option values go
 * through SplitOptionValues, which cuts at commas and keeps repeats. WriteSiteBlock sorts each
 * list and drops repeats before writing it. Each ContentFilter adder, and SetDays, also marks the
 * filter active.
 */
#include "history/ContentFilter.h"

#include <algorithm>

#include <boost/regex.hpp>

#include "text/DataStreams.h"
#include "text/ShownText.h"
#include "text/TextOperations.h"

namespace {

// White space before a ",", ";" or "|" belongs to that separator: with white space as a separator
// of its own, "CVE-3 | CVE-4" would otherwise give the value "|", and "A ,B" the value ",B".
const boost::regex& ContentFilterPattern(FilterValuePattern pattern) {
  // The lazy group takes the shortest value followed by a separator, and the alternatives are
  // tried in order, so "CVE-3 | CVE-4" gives "CVE-3" with the separator " | ", and the search goes
  // on at "CVE-4".
  static const boost::regex words("(.+?)(\\s*, *|\\s*; *|\\s*\\| *|\\s+)", boost::regex::perl);
  // "Office 2016, Windows" gives "Office 2016" and, after the loop, "Windows"; blanks before the
  // comma stay on the piece until trimming removes them.
  static const boost::regex phrases("(.+?)(, *|; *|\\| *)", boost::regex::perl);
  // Both patterns are static locals, so each is compiled once, on the first call.
  return pattern == FilterValuePattern::Words ? words : phrases;
}

// Pieces that are only white space add nothing, and a value already in the list is not added
// again.
void ContentFilterAddTrimmed(FilterValueList& list, TextRange piece) {
  const TextRange trimmed = TrimWhitespace(piece);
  if (!trimmed.empty()) AddDistinctValue(list, trimmed);
}

void ContentFilterWriteText(DataWriter& writer, TextRange text) { writer.Write(text.begin(), text.end()); }

// Site names and the values of a site's content come from outside; the list only shows them.
void ContentFilterWriteShown(DataWriter& writer, TextRange text) {
  // Text that can be shown as it is goes out directly; any other text is first converted by
  // ShownText into a temporary copy.
  if (IsShownAsItIs(text)) {
    ContentFilterWriteText(writer, text);
    return;
  }
  const AutoUString<UTF8> shown = ShownText(text);
  ContentFilterWriteText(writer, shown.Range_());
}

void ContentFilterWriteSection(DataWriter& writer, TextRange title, const FilterValueList& list) {
  ContentFilterWriteText(writer, title);
  ContentFilterWriteText(writer, LiteralRange("\r\n"));
  // The ranges point into the list's own strings, so sorting them leaves the list in its order of
  // appearance.
  std::vector<TextRange> sorted;
  sorted.reserve(list.size());
  for (const AutoUString<UTF8>& value : list) sorted.push_back(value.Range_());
  // Unsigned byte order, so upper-case letters come before lower-case ones.
  std::sort(sorted.begin(), sorted.end(), [](TextRange a, TextRange b) { return CompareBytes(a, b) < 0; });
  // std::unique removes only adjacent repeats, which the sort has brought together; option lists
  // can hold repeats because SplitOptionValues keeps them.
  sorted.erase(std::unique(sorted.begin(), sorted.end(), [](TextRange a, TextRange b) { return Equals(a, b); }),
               sorted.end());
  // An empty list still gets one line, so every section has a title and at least one value line.
  if (sorted.empty()) {
    ContentFilterWriteText(writer, LiteralRange("   <<empty>>\r\n"));
    return;
  }
  for (TextRange value : sorted) {
    ContentFilterWriteText(writer, LiteralRange("   "));
    ContentFilterWriteShown(writer, value);
    ContentFilterWriteText(writer, LiteralRange("\r\n"));
  }
}

}  // namespace

void AddDistinctValue(FilterValueList& list, TextRange text) { list.AddDistinct(text); }

void SplitOptionValues(TextRange text, FilterValueList& list) {
  for (TextRange piece : Split(text, LiteralRange(","), true, false)) {
    const TextRange trimmed = TrimWhitespace(piece);
    if (!trimmed.empty()) list.Append(trimmed);
  }
}

// Each search finds the next value and the separator after it, and position moves past that
// separator. "A;B" gives "A" in the loop; the search then finds no separator after "B", so "B" is
// added after the loop. For "A B " in Words mode, position reaches the end, and the empty
// remainder is dropped.
void SplitFilterValues(TextRange text, FilterValueList& list, FilterValuePattern pattern) {
  if (text.empty()) return;
  const boost::regex& expression = ContentFilterPattern(pattern);
  const char* position = text.begin();
  boost::cmatch match;
  while (position < text.end() && boost::regex_search(position, text.end(), match, expression)) {
    ContentFilterAddTrimmed(list, TextRange(match[1].first, match[1].second));
    position = match[0].second;
  }
  ContentFilterAddTrimmed(list, TextRange(position, text.end()));
}

void FilterValues::AddCveText(TextRange text) { SplitFilterValues(text, CveIds, FilterValuePattern::Words); }
void FilterValues::AddSourceText(TextRange text) { SplitFilterValues(text, Sources, FilterValuePattern::Words); }
void FilterValues::AddSourceIdText(TextRange text) { SplitFilterValues(text, SourceIds, FilterValuePattern::Words); }
void FilterValues::AddCategoryText(TextRange text) { SplitFilterValues(text, Categories, FilterValuePattern::Words); }
void FilterValues::AddSeverityText(TextRange text) { SplitFilterValues(text, Severities, FilterValuePattern::Words); }
void FilterValues::AddProductText(TextRange text) { SplitFilterValues(text, Products, FilterValuePattern::Phrases); }
// A product family is kept whole, only trimmed, so its separators and blanks stay in the value.
void FilterValues::AddProductFamilyText(TextRange text) { ContentFilterAddTrimmed(ProductFamilies, text); }

// The sections are written in a fixed order that differs from the field order, and ProductFamilies
// is not written.
void FilterValues::WriteSiteBlock(DataWriter& writer, TextRange siteName) const {
  ContentFilterWriteText(writer, LiteralRange("Site: "));
  ContentFilterWriteShown(writer, siteName);
  ContentFilterWriteText(writer, LiteralRange("\r\n"));
  ContentFilterWriteSection(writer, LiteralRange("Source-----------"), Sources);
  ContentFilterWriteSection(writer, LiteralRange("Category---------"), Categories);
  ContentFilterWriteSection(writer, LiteralRange("Severity---------"), Severities);
  ContentFilterWriteSection(writer, LiteralRange("Product----------"), Products);
  ContentFilterWriteSection(writer, LiteralRange("SourceId---------"), SourceIds);
  ContentFilterWriteSection(writer, LiteralRange("CVE--------------"), CveIds);
  ContentFilterWriteText(writer, LiteralRange("\r\n"));
}

// Active is set even when the text yields no value, such as "" or ",".
void ContentFilter::AddSource(TextRange text) {
  SplitOptionValues(text, Values.Sources);
  Active = true;
}
void ContentFilter::AddSourceId(TextRange text) {
  SplitOptionValues(text, Values.SourceIds);
  Active = true;
}
void ContentFilter::AddCve(TextRange text) {
  SplitOptionValues(text, Values.CveIds);
  Active = true;
}
void ContentFilter::AddCategory(TextRange text) {
  SplitOptionValues(text, Values.Categories);
  Active = true;
}
void ContentFilter::AddSeverity(TextRange text) {
  SplitOptionValues(text, Values.Severities);
  Active = true;
}
void ContentFilter::AddProduct(TextRange text) {
  SplitOptionValues(text, Values.Products);
  Active = true;
}

// The cast to 64 bits comes before the multiplication: 700000 × 86400 = 60,480,000,000, which does
// not fit in 32 bits. For days = 30, the cut-off is now minus 2,592,000 seconds.
void ContentFilter::SetDays(std::int32_t days) {
  // A day count reaching before the year 1 would wrap the calendar's unsigned year into the far
  // future and select nothing; any count that large selects every record alike.
  constexpr std::int32_t kMaxDays = 700000;
  DateTime cutOff = DateTime::NowUtc();
  cutOff.AddSeconds(-static_cast<std::int64_t>(days < kMaxDays ? days : kMaxDays) * 86400);
  CutOff = cutOff;
  Active = true;
}
