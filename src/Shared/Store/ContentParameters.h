#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Shared/Store/XmlChildReaders.h"
#include "foundation/DateTime.h"
#include "signing/MimeEvents.h"
#include "signing/MimeHeaders.h"
#include "signing/MimeMultipart.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"
#include "text/Transcoders.h"

// A typed value of a content parameter: the first reading of the text that succeeds, in this
// order, decides its kind.
class ParameterValue {
 public:
  enum Kind : std::int32_t { kNumber = 0, kDate = 1, kDateTime = 2, kText = 3 };

  ParameterValue() : value_(AutoUString<UTF8>()) {}
  explicit ParameterValue(std::uint64_t number) : value_(number) {}
  explicit ParameterValue(const Date& date) : value_(date) {}
  explicit ParameterValue(const DateTime& time) : value_(time) {}
  explicit ParameterValue(AutoUString<UTF8> text) : value_(std::move(text)) {}

  Kind GetKind() const { return static_cast<Kind>(value_.index()); }
  std::uint64_t Number() const { return std::get<kNumber>(value_); }
  const Date& DateValue() const { return std::get<kDate>(value_); }
  const DateTime& DateTimeValue() const { return std::get<kDateTime>(value_); }
  const AutoUString<UTF8>& Text() const { return std::get<kText>(value_); }

 private:
  std::variant<std::uint64_t, Date, DateTime, AutoUString<UTF8>> value_;
};

// Parameter name to its values in the order they were added; names ordered byte-wise.
using ParameterList = std::map<AutoUString<UTF8>, std::vector<ParameterValue>>;

// Adds a "name=value" text to the list; a text without "=" is passed over.
void AddTovrelParameter(ParameterList& list, TextRange value);
// A number, else a date, else a date-time, else the text itself.
ParameterValue ParseParameterValue(TextRange text);

// One property of an analysis template.
struct AnalysisProperty {
  AnalysisProperty() = default;
  AnalysisProperty(std::uint32_t id, AutoUString<UTF8> propertyName, AutoUString<UTF8> propertyRelevance,
                   OptionalInterval period, bool keep)
      : propertyID(id),
        name(std::move(propertyName)),
        relevance(std::move(propertyRelevance)),
        evaluationPeriod(period),
        keepStatistics(keep) {}

  std::uint32_t propertyID = 0;
  AutoUString<UTF8> name;
  AutoUString<UTF8> relevance;
  OptionalInterval evaluationPeriod;
  bool keepStatistics = false;
};

// Reads an analysis template, a multipart/related message whose every part names one property
// ("x-property-id", "subject", "x-relevance-evaluation-period", "x-keep-statistics") and carries
// its relevance as an "application/x-morvex-itclient-property" body. Feed it as a MessageReceiver
// (LineMaker, MessageMaker, this). A part without "x-property-id" adds nothing; a property ID that
// is no decimal number or a period that does not parse raises the parser's error.
class AnalysisTemplateReceiver : public MessageReceiver, public MultipartReceiver {
 public:
  AnalysisTemplateReceiver();
  void SetOutput(std::vector<AnalysisProperty>& output) { output_ = &output; }

  void BeginMessage(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t lineStart, TextRange name) override;
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t bodyStart) override;
  void EndMessage(std::uint64_t) override {}

  void Begin(std::uint64_t offset) override;
  LineReceiver& Part(std::uint64_t partStart) override;
  void EndPart(std::uint64_t partEnd) override;
  void End(std::uint64_t offset) override;

 private:
  ContentTypeReceiver contentType_;
  StructuredFieldMaker fieldMaker_;
  MultipartMaker multipart_;
  MessageMaker partMaker_;
  std::string subject_;
  std::string propertyID_;
  std::string period_;
  std::string keepStatistics_;
  std::string relevance_;
  StringReceiver textReceiver_;
  LineFlattener flattener_;
  std::vector<AnalysisProperty>* output_ = nullptr;
  bool inMultipart_ = false;
};

// "05 Mar 2021" (a 10-byte text gets a leading "0"): day, English month abbreviation, year.
bool ParseDayMonthYear(TextRange text, Date& date);
// "DD Mon YYYY", else "month/day/year"; absent when neither fits.
std::optional<Date> ParseReleaseDate(TextRange text);
