#pragma once

// Shared pieces of the HTTP client tests: test certificates made once per process, a log
// recorder, and a requester that counts its attempts.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "http/HTTPRequester.h"
#include "platform/LogWriters.h"

// The folder with the certificates of MakeTestCertificates, made on first use.
const std::string& TestCertificateFolder();

// Records the lines of the levels "debug" and "critical" as "level:text" while it lives, with the
// process-wide log manager running.
class RecordedLog : public LogWriter {
 public:
  RecordedLog();
  ~RecordedLog() override;
  bool TakesLevel(TextRange level) override;
  AutoUString<UTF8> FormatLine(TextRange level, TextRange text) override;
  void WriteBatch(const std::vector<AutoUString<UTF8>>& lines) override;
  // Every line so far.
  std::vector<std::string> Lines();
  std::string Joined();

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// Counts the attempts of GatherWithFallback and the URLs they used.
class CountingRequester : public HTTPRequester {
 public:
  void Request(HTTPRequest request) override {
    urls.push_back(request.url.Str());
    HTTPRequester::Request(std::move(request));
  }
  std::vector<std::string> urls;
};
