#pragma once

// Pieces around the transports: the download throttle headers, the send-back arrival records of
// dynamic throttling, progress from body bytes, the wait step of the libcurl transfer pump and the
// HTTPS rewrite of relay URLs.

#include <cstdint>

#include "http/HTTPInterfaces.h"
#include "text/AutoUString.h"
#include "text/DataStreams.h"
#include "text/TextRange.h"

class ProgressReceiver;
struct HttpThrottle;

// "x-qxl-download-bytespersecond" (and "x-qxl-download-throttlegroup") when a rate is set; the four
// "x-qxl-dynamic-*" headers when dynamic throttling is on.
void WriteThrottleHeaders(HTTPRequestReceiver& receiver, const HttpThrottle& throttle);

// Writes the send-back stream: a byte 0 at Begin, then per arrival in order the piece's length and
// the elapsed microseconds, each the low 32 bits as a big-endian unsigned integer. An arrival whose
// offset is not the running total is not reported.
class ArrivalTimeWriter : public ArrivalTimeReceiver {
 public:
  explicit ArrivalTimeWriter(DataReceiver& target) : target_(target) {}
  void Begin() override;
  void Arrival(std::uint64_t offset, std::uint64_t length, std::int64_t elapsed) override;
  void End() override;
  std::uint64_t Total() const { return total_; }

 private:
  DataReceiver& target_;
  std::uint64_t total_ = 0;
};

// Passes bytes to its target and tells the progress receiver the fraction received. With an
// expected length of 0 (or below) the fraction is 0 until End, which reports 1.
class ProgressMakingDataReceiver : public DataReceiver {
 public:
  ProgressMakingDataReceiver(DataReceiver& target, ProgressReceiver& progress, std::int64_t expectedLength)
      : target_(&target), progress_(&progress), expected_(expectedLength) {}
  void Setup(DataReceiver& target, ProgressReceiver& progress, std::int64_t expectedLength);
  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  DataReceiver* target_;
  ProgressReceiver* progress_;
  std::int64_t expected_;
  std::int64_t total_ = 0;
};

// One wait of the libcurl transfer pump over the multi handle (a CURLM*), at most longestWaitMs.
void WaitForTransferActivity(void* multiHandle, int longestWaitMs = 10000);

// When the URL is "http" (any case) with an explicit port equal to portToMatch, the same URL with
// the scheme "https" and the HTTPS port; any other URL as it is.
AutoUString<UTF8> UpgradeRelayURL(TextRange url, std::uint32_t portToMatch, std::uint32_t httpsPort);
