/*
 * Helpers for the HTTP transports, each standing alone. Throttle settings become request headers.
 * Arrival callbacks become a stream of 8-byte records after a lead byte. Body bytes pass through
 * while a fraction done is reported. A libcurl multi handle gets one bounded wait, and an http
 * relay URL on one port is rewritten to https.
 */
#include "http/Throttling.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/Cancellation.h"
#include "foundation/Numerals.h"
#include "http/CurlErrors.h"
#include "http/HttpRequestOptions.h"
#include "http/URL.h"
#include "http/URLCompose.h"

namespace {

// Most significant byte first; each cast keeps the low 8 bits, so 0x01020304 becomes 01 02 03 04.
void ThrottlePutBigEndian32(char* out, std::uint32_t v) {
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>(v >> 16);
  out[2] = static_cast<char>(v >> 8);
  out[3] = static_cast<char>(v);
}

}  // namespace

void WriteThrottleHeaders(HTTPRequestReceiver& receiver, const HttpThrottle& throttle) {
  if (throttle.bytesPerSecond != 0) {
    SendHeader(receiver, LiteralRange("x-qxl-download-bytespersecond"), FormatUnsigned64(throttle.bytesPerSecond, 1));
    // The group is sent only alongside a rate; a group with a zero rate sends nothing.
    if (!throttle.throttleGroup.IsEmpty()) {
      SendHeader(receiver, LiteralRange("x-qxl-download-throttlegroup"), throttle.throttleGroup);
    }
  }
  // Independent of the fixed rate; all four headers go out together, zero values included.
  if (throttle.dynamicEnabled) {
    SendHeader(receiver, LiteralRange("x-qxl-dynamic-enabled"), LiteralRange("1"));
    SendHeader(receiver, LiteralRange("x-qxl-dynamic-maxbytespersecond"), FormatUnsigned64(throttle.maxBytesPerSecond, 1));
    SendHeader(receiver, LiteralRange("x-qxl-dynamic-minbytespersecond"), FormatUnsigned64(throttle.minBytesPerSecond, 1));
    SendHeader(receiver, LiteralRange("x-qxl-dynamic-percentage"), FormatUnsigned32(throttle.percentage, 1));
  }
}

void ArrivalTimeWriter::Begin() {
  total_ = 0;
  target_.Begin();
  const char zero = 0;
  target_.Receive(&zero, &zero + 1);
}

void ArrivalTimeWriter::Arrival(std::uint64_t offset, std::uint64_t length, std::int64_t elapsed) {
  // A repeated or out-of-order piece is dropped without moving the total: with total 100, offset
  // 50 is skipped, then offset 100 length 20 is written and the total becomes 120.
  if (offset != total_) return;
  char record[8];
  ThrottlePutBigEndian32(record, static_cast<std::uint32_t>(length));
  ThrottlePutBigEndian32(record + 4, static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed)));
  target_.Receive(record, record + 8);
  // The total grows by the full 64-bit length, though the record held only its low 32 bits.
  total_ += length;
}

void ArrivalTimeWriter::End() { target_.End(); }

void ProgressMakingDataReceiver::Setup(DataReceiver& target, ProgressReceiver& progress, std::int64_t expectedLength) {
  target_ = &target;
  progress_ = &progress;
  expected_ = expectedLength;
  total_ = 0;
}

void ProgressMakingDataReceiver::Begin() {
  target_->Begin();
  total_ = 0;
  progress_->Progress(0.0);
}

void ProgressMakingDataReceiver::Receive(const char* begin, const char* end) {
  target_->Receive(begin, end);
  total_ += end > begin ? end - begin : 0;
  // Without an expected length no fraction can be told until the end. A body longer than
  // announced stays at 1 rather than reporting more than done.
  if (expected_ > 0) {
    // With 1000 expected, 250 received reports 0.25.
    progress_->Progress(std::min(1.0, static_cast<double>(total_) / static_cast<double>(expected_)));
  }
}

void ProgressMakingDataReceiver::End() {
  target_->End();
  // With a known length End adds no report, so a body shorter than announced ends below 1.
  if (expected_ <= 0) progress_->Progress(1.0);
}

void WaitForTransferActivity(void* multiHandle, int longestWaitMs) {
  CURLM* multi = static_cast<CURLM*>(multiHandle);
  long timeoutMs = 0;
  if (const CURLMcode rc = curl_multi_timeout(multi, &timeoutMs); rc != CURLM_OK) {
    throw curl::Error(curl::MultiCode{rc});
  }
  int ready = 0;
  // A positive curl time-out is capped to the int range, and none or zero falls back to 10000.
  // longestWaitMs caps either: time-out 250 with longest 10000 waits 250, and time-out -1 with
  // longest 500 waits 500.
  const int waitMs = std::min(longestWaitMs, timeoutMs > 0 ? static_cast<int>(std::min<long>(timeoutMs, 0x7fffffff)) : 10000);
  if (const CURLMcode rc = curl_multi_wait(multi, nullptr, 0, waitMs, &ready); rc != CURLM_OK) {
    throw curl::Error(curl::MultiCode{rc});
  }
  // A zero time-out asks for action now: there is nothing to pause for.
  if (ready == 0 && timeoutMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AutoUString<UTF8> UpgradeRelayURL(TextRange url, std::uint32_t portToMatch, std::uint32_t httpsPort) {
  const URLInfo info(url);
  if (!info.HasScheme() || !EqualsIgnoreCaseAscii(info.Scheme(), LiteralRange("http")) || info.HasAuthority() == false ||
      !info.HasPort()) {
    return AutoUString<UTF8>(url);
  }
  std::uint32_t port = 0;
  try {
    port = info.Port();
  } catch (const InvalidPortNumber&) {
    return AutoUString<UTF8>(url);  // not a port that could match
  }
  if (port != portToMatch) return AutoUString<UTF8>(url);
  URL rebuilt(info);
  rebuilt.SetScheme(LiteralRange("https"));
  rebuilt.SetPort(httpsPort);
  return rebuilt.Compose();
}
