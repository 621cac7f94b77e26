// Cost per call of reading and writing mail-header date-times, which runs for every archive entry
// and log line. Reference: strptime/strftime on the same texts in the same run.
#include <benchmark/benchmark.h>

#include <ctime>

#include "foundation/DateTime.h"
#include "foundation/TimeExpression.h"

namespace {

// The same text feeds ParseTimeText and the strptime reference, so the two parse figures compare
// on one input.
const char kDateBenchText[] = "Tue, 05 Mar 2024 07:08:09 -0530";

void ParseTimeTextBench(benchmark::State& state) {
  const TextRange text = LiteralRange(kDateBenchText);
  for (auto _ : state) benchmark::DoNotOptimize(ParseTimeText(text));
}
BENCHMARK(ParseTimeTextBench)->Name("ParseTimeText");

void FormatDateTimeBench(benchmark::State& state) {
  // FromSeconds(-19800) is -5.5 hours, the same offset the strftime reference writes as the
  // literal -0530.
  const DateTime value(Date(2024, 3, 5), TimeOfDay(7, 8, 9), TimeZoneOffset::FromSeconds(-19800));
  for (auto _ : state) benchmark::DoNotOptimize(FormatDateTime(value));
}
BENCHMARK(FormatDateTimeBench)->Name("FormatDateTime");

void FormatDateTimeFromPartsBench(benchmark::State& state) {
  // A time in microseconds, which the loop advances by 1,000,000 (one second) each pass, so no two
  // calls format the same value.
  std::int64_t us = 1709622489000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatDateTimeFromParts(us, TimeZoneOffset::FromSeconds(3600)));
    us += 1000000;
  }
}
BENCHMARK(FormatDateTimeFromPartsBench)->Name("FormatDateTimeFromParts");

void StrptimeReference(benchmark::State& state) {
  for (auto _ : state) {
    // The fields start zeroed on every pass, so each parse fills a fresh std::tm.
    std::tm fields{};
    benchmark::DoNotOptimize(strptime(kDateBenchText, "%a, %d %b %Y %H:%M:%S %z", &fields));
    benchmark::DoNotOptimize(fields);
  }
}
BENCHMARK(StrptimeReference)->Name("reference/strptime");

void StrftimeReference(benchmark::State& state) {
  std::tm fields{};
  // std::tm counts years from 1900 and months from 0, so 124 and 2 give March 2024; tm_wday 2 is
  // Tuesday, which %a prints from the field.
  fields.tm_year = 124;
  fields.tm_mon = 2;
  fields.tm_mday = 5;
  fields.tm_hour = 7;
  fields.tm_min = 8;
  fields.tm_sec = 9;
  fields.tm_wday = 2;
  char buffer[64];
  for (auto _ : state) {
    // The offset is literal text because standard std::tm has no offset field.
    benchmark::DoNotOptimize(std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S -0530", &fields));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(StrftimeReference)->Name("reference/strftime");

}  // namespace
