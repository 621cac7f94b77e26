#include <gtest/gtest.h>

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/Cancellation.h"
#include "http/CurlErrors.h"
#include "http/HttpRequestOptions.h"
#include "http/Throttling.h"

namespace {

class HeaderCollector : public HTTPRequestReceiver {
 public:
  DataReceiver& Header(TextRange name) override {
    current_ = name.Str() + ": ";
    return value_;
  }
  void EndOfHeader() override { lines.push_back(current_ + value_.text); }
  std::vector<std::string> lines;

 private:
  struct Value : DataReceiver {
    void Begin() override { text.clear(); }
    void Receive(const char* b, const char* e) override { text.append(b, e); }
    void End() override {}
    std::string text;
  };
  std::string current_;
  Value value_;
};

class BytesCollector : public DataReceiver {
 public:
  void Begin() override { events.push_back("Begin"); }
  void Receive(const char* b, const char* e) override { bytes.append(b, e); }
  void End() override { events.push_back("End"); }
  std::string bytes;
  std::vector<std::string> events;
};

TEST(ThrottlingTest, ThrottleHeaders) {
  HttpThrottle none;
  none.throttleGroup = AutoUString<UTF8>("g");  // a group without a rate writes nothing
  HttpThrottle rate;
  rate.bytesPerSecond = 50000;
  HttpThrottle rateAndGroup = rate;
  rateAndGroup.throttleGroup = AutoUString<UTF8>("relay-1");
  HttpThrottle dynamic;
  dynamic.dynamicEnabled = true;
  dynamic.maxBytesPerSecond = 18446744073709551615ull;
  dynamic.minBytesPerSecond = 0;
  dynamic.percentage = 25;
  const struct {
    const char* name;
    const HttpThrottle* throttle;
    std::vector<std::string> lines;
  } kCases[] = {
      {"none", &none, {}},
      {"rate", &rate, {"x-qxl-download-bytespersecond: 50000"}},
      {"rate and group",
       &rateAndGroup,
       {"x-qxl-download-bytespersecond: 50000", "x-qxl-download-throttlegroup: relay-1"}},
      {"dynamic",
       &dynamic,
       {"x-qxl-dynamic-enabled: 1", "x-qxl-dynamic-maxbytespersecond: 18446744073709551615",
        "x-qxl-dynamic-minbytespersecond: 0", "x-qxl-dynamic-percentage: 25"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HeaderCollector collector;
    WriteThrottleHeaders(collector, *c.throttle);
    EXPECT_EQ(collector.lines, c.lines);
  }
}

TEST(ThrottlingTest, ArrivalRecords) {
  BytesCollector target;
  ArrivalTimeWriter writer(target);
  writer.Begin();
  writer.Arrival(0, 12, 100000);  // 12 bytes after 100 ms
  writer.Arrival(5, 3, 1);        // not at the running total: nothing
  writer.Arrival(12, 0x100000001ull, 0x1FFFFFFFFll);  // low 32 bits of each
  writer.End();
  const std::string expected("\x00"
                             "\x00\x00\x00\x0C\x00\x01\x86\xA0"
                             "\x00\x00\x00\x01\xFF\xFF\xFF\xFF",
                             17);
  EXPECT_EQ(target.bytes, expected);
  EXPECT_EQ(target.events, (std::vector<std::string>{"Begin", "End"}));
  EXPECT_EQ(writer.Total(), 12u + 0x100000001ull);
  writer.Begin();  // a new body starts counting again
  writer.Arrival(0, 1, 0);
  EXPECT_EQ(writer.Total(), 1u);
}

class ProgressLog : public ProgressReceiver {
 public:
  void Progress(double f) override { fractions.push_back(f); }
  std::vector<double> fractions;
};

TEST(ThrottlingTest, ProgressFractions) {
  const struct {
    const char* name;
    std::int64_t expected;
    std::vector<double> fractions;
  } kCases[] = {
      {"known length", 8, {0.0, 0.25, 1.0}},
      {"zero length", 0, {0.0, 1.0}},  // told once, at the end
      {"shorter than sent", 4, {0.0, 0.5, 1.0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BytesCollector target;
    ProgressLog progress;
    ProgressMakingDataReceiver receiver(target, progress, c.expected);
    receiver.Begin();
    receiver.Receive("ab", "ab" + 2);
    receiver.Receive("cdefgh", "cdefgh" + 6);
    receiver.End();
    EXPECT_EQ(target.bytes, "abcdefgh");
    EXPECT_EQ(progress.fractions, c.fractions);
  }
}

TEST(ThrottlingTest, UpgradeRelayURL) {
  const struct {
    const char* url;
    const char* upgraded;
  } kCases[] = {
      {"http://relay:52311/bfmirror/x?y", "https://relay:52312/bfmirror/x?y"},
      {"HTTP://relay:52311/a", "https://relay:52312/a"},
      {"http://relay/a", "http://relay/a"},          // no explicit port
      {"http://relay:80/a", "http://relay:80/a"},    // another port
      {"https://relay:52311/a", "https://relay:52311/a"},
      {"http://relay:5x/a", "http://relay:5x/a"},
      {"relay:52311", "relay:52311"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UpgradeRelayURL(CStringRange(c.url), 52311, 52312).Str(), c.upgraded);
  }
}

TEST(ThrottlingTest, WaitForTransferActivity) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  ASSERT_NE(multi.get(), nullptr);
  WaitForTransferActivity(multi.get());  // nothing to wait for: returns at once
  try {
    WaitForTransferActivity(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const curl::Error& e) {
    EXPECT_EQ(e.multiCode, 1);
    EXPECT_EQ(e.code, 0);
    EXPECT_STREQ(e.what(), "HTTP Error 1: Invalid multi handle");
  }
}

}  // namespace
