/*
 * Turns content parameter text and release dates into typed values, and reads analysis templates
 * into AnalysisProperty records. AnalysisTemplateReceiver is fed MIME events. Its headers go to
 * its string fields through one shared StringReceiver, and the outer multipart/related body hands
 * each part back to the same object. EndPart then turns the gathered part fields into one output
 * record.
 */
#include "Shared/Store/ContentParameters.h"

#include <cstdio>
#include <cstring>

#include "foundation/IntervalExpression.h"
#include "foundation/Numerals.h"
#include "foundation/TimeExpression.h"
#include "text/AnsiText.h"

namespace {

// The content-type code Body compares against; a part of this type has its body read as the
// property's relevance.
constexpr ContentTypeCode kItClientPropertyType = 0x4028;

}  // namespace

// Splits at the first "=": "a=b=c" gives name "a" and value "b=c", and "=x" gives an empty name. A
// repeated name appends to its vector rather than replacing it.
void AddTovrelParameter(ParameterList& list, TextRange value) {
  const char* equals = static_cast<const char*>(std::memchr(value.begin(), '=', value.size()));
  if (!equals) return;
  std::vector<ParameterValue>& values = list[AutoUString<UTF8>(TextRange(value.begin(), equals))];
  values.push_back(ParseParameterValue(TextRange(equals + 1, value.end())));
}

// Each reader that throws a DebuggableException falls through to the next, so "42" becomes a
// number and "hello" reaches the text case; other exception types propagate.
ParameterValue ParseParameterValue(TextRange text) {
  try {
    return ParameterValue(ParseUnsigned64(text));
  } catch (const DebuggableException&) {
  }
  try {
    return ParameterValue(ParseDateText(text));
  } catch (const DebuggableException&) {
  }
  try {
    return ParameterValue(ParseTimeText(text));
  } catch (const DebuggableException&) {
  }
  return ParameterValue(AutoUString<UTF8>(text));
}

AnalysisTemplateReceiver::AnalysisTemplateReceiver() : fieldMaker_(contentType_), textReceiver_(subject_) {}

// With no content-type header the type stays text/plain, so Body ignores the body.
void AnalysisTemplateReceiver::BeginMessage(std::uint64_t) { contentType_.Reset(ContentTypes::kTextPlain); }

DataReceiver& AnalysisTemplateReceiver::Header(std::uint64_t, TextRange name) {
  // The structured-field maker parses the value into contentType_, which Body reads once the
  // headers are done.
  if (name == LiteralRange("content-type")) return fieldMaker_;
  std::string* target = nullptr;
  if (name == LiteralRange("subject"))
    target = &subject_;
  else if (name == LiteralRange("x-keep-statistics"))
    target = &keepStatistics_;
  else if (name == LiteralRange("x-property-id"))
    target = &propertyID_;
  else if (name == LiteralRange("x-relevance-evaluation-period"))
    target = &period_;
  if (!target) return NullDataReceiver();
  // textReceiver_ is shared with the relevance body, so its target is switched on every header it
  // serves.
  textReceiver_.SetTarget(target);
  return textReceiver_;
}

LineReceiver& AnalysisTemplateReceiver::Body(std::uint64_t) {
  // One level of parts: the multipart reader is busy while a part is read.
  if (contentType_.Code() == ContentTypes::kMultipartRelated)
    return inMultipart_ ? static_cast<LineReceiver&>(IgnoreReceiverInstance())
                        : multipart_.Init(contentType_.Boundary(), *this);
  if (contentType_.Code() == kItClientPropertyType) {
    // Every line break of the property's relevance becomes one blank.
    textReceiver_.SetTarget(&relevance_);
    flattener_.Init(LiteralRange(" "), textReceiver_);
    return flattener_;
  }
  return IgnoreReceiverInstance();
}

void AnalysisTemplateReceiver::Begin(std::uint64_t) {
  // Resets the type the outer body set, so a part lacking a content-type header is not taken as
  // multipart.
  contentType_.Reset(ContentTypes::kTextPlain);
  inMultipart_ = true;
}

void AnalysisTemplateReceiver::End(std::uint64_t) { inMultipart_ = false; }

LineReceiver& AnalysisTemplateReceiver::Part(std::uint64_t) {
  // Clears the previous part's fields; without this a part missing a header would inherit its
  // predecessor's value.
  subject_.clear();
  propertyID_.clear();
  period_.clear();
  keepStatistics_.clear();
  relevance_.clear();
  return partMaker_.SetReceiver(*this);
}

void AnalysisTemplateReceiver::EndPart(std::uint64_t) {
  if (propertyID_.empty() || !output_) return;
  const std::uint32_t id = ParseUnsigned32(StringRange(propertyID_));
  OptionalInterval period;
  if (!period_.empty()) period = ParseIntervalText(StringRange(period_));
  // Only "true" in any ASCII case keeps statistics; an absent or other value gives false.
  const bool keep = EqualsIgnoreCaseAscii(StringRange(keepStatistics_), LiteralRange("true"));
  output_->emplace_back(id, AutoUString<UTF8>(StringRange(subject_)), AutoUString<UTF8>(StringRange(relevance_)),
                        period, keep);
}

bool ParseDayMonthYear(TextRange text, Date& date) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string t = text.Str();
  // "5 Mar 2021" (10 bytes) becomes "05 Mar 2021", putting the day at 0-1, the month at 3-5 and
  // the year at 7-10.
  if (t.size() == 10) t.insert(t.begin(), '0');
  if (t.size() != 11) return false;
  auto digit = [&](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; };
  if (!digit(0) || !digit(1) || t[2] != ' ' || t[6] != ' ' || !digit(7) || !digit(8) || !digit(9) || !digit(10))
    return false;
  int month = 0;
  // Abbreviations match case-sensitively, so "mar" is refused.
  for (int m = 0; m < 12; ++m)
    if (t.compare(3, 3, kMonths[m]) == 0) month = m + 1;
  if (month == 0) return false;
  const auto day = static_cast<std::uint8_t>((t[0] - '0') * 10 + (t[1] - '0'));
  const std::uint32_t year = static_cast<std::uint32_t>(std::stoul(t.substr(7, 4)));
  date = Date(year, month, day);
  return true;
}

std::optional<Date> ParseReleaseDate(TextRange text) {
  Date date;
  if (ParseDayMonthYear(text, date)) return date;
  const std::string ansi = AnsiFromUtf8(text);
  unsigned month = 0;
  // Sentinels: a field equal to one of them is refused. "3/4/2021" gives year 2021, month 3, day
  // 4.
  unsigned day = 255;
  unsigned year = 4294967295u;
  if (std::sscanf(ansi.c_str(), "%u/%u/%u", &month, &day, &year) == 3 && month != 0 && day != 255 &&
      year != 4294967295u)
    return Date(year, static_cast<std::int32_t>(month), static_cast<std::uint8_t>(day));
  return std::nullopt;
}
