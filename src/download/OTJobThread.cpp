#include "download/OTJobThread.h"

#include <algorithm>
#include <optional>

#include "download/DownloadCache.h"
#include "download/DownloadSource.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "http/CurlRequestSender.h"
#include "platform/FileErrors.h"
#include "platform/Logging.h"
#include "platform/WindowsError.h"
#include "signing/Digests.h"
#include "signing/OpenSSLStartup.h"
#include "text/DataTee.h"
#include "text/TextOperations.h"

namespace {

// Passes a body on until it runs past the size the content stated for the file: from there on it
// cannot be the file, and none of the rest goes to the disk.
class OTSizeBound : public DataReceiver {
 public:
  OTSizeBound(DataReceiver& target, std::uint64_t limit) : target_(target), limit_(limit) {}
  void Begin() override { target_.Begin(); }
  void Receive(const char* begin, const char* end) override {
    const auto n = static_cast<std::uint64_t>(end - begin);
    if (n > limit_ - received_) {
      throw DownloadSizeExceeded(Format1("Size mismatch: expected {expected} bytes, received more.",
                                         FormatUnsigned64(limit_, 1).Range()));
    }
    received_ += n;
    target_.Receive(begin, end);
  }
  void End() override { target_.End(); }

 private:
  DataReceiver& target_;
  std::uint64_t limit_;
  std::uint64_t received_ = 0;
};

// Hands the body on to the requester's own receiver and digests it on the way, so the file needs
// no second read for the cache. With a size from the content, a longer body is refused as soon as
// its Content-Length or its bytes show it.
class OTDigestingResponse : public HTTPResponseReceiver {
 public:
  OTDigestingResponse(HTTPResponseReceiver& inner, std::optional<std::uint64_t> expectedSize)
      : inner_(inner),
        expectedSize_(expectedSize),
        sha1_(GetSHA1Digest()),
        sha256_(GetSHA256Digest()),
        sha512_(GetSHA512Digest()) {}
  void Status(int statusCode, TextRange reasonPhrase) override { inner_.Status(statusCode, reasonPhrase); }
  void Header(TextRange name, TextRange value) override {
    std::uint64_t length = 0;
    if (expectedSize_ && EqualsIgnoreCaseAscii(name, LiteralRange("Content-Length")) &&
        ParseUnsigned64Code(TrimWhitespace(value), length) == kNumeralOk && length > *expectedSize_) {
      throw DownloadSizeExceeded(Format2("Size mismatch: expected {expected} bytes, the server announced {length} bytes.",
                                         FormatUnsigned64(*expectedSize_, 1).Range(),
                                         FormatUnsigned64(length, 1).Range()));
    }
    inner_.Header(name, value);
  }
  DataReceiver& EndOfHead() override {
    tee_.Set(0, inner_.EndOfHead());
    tee_.Set(1, sha1_);
    tee_.Set(2, sha256_);
    tee_.Set(3, sha512_);
    bodyStarted_ = true;
    if (!expectedSize_) return tee_;
    bound_.emplace(tee_, *expectedSize_);
    return *bound_;
  }
  void Finish() override { inner_.Finish(); }
  void Done() override { inner_.Done(); }
  std::shared_ptr<const DownloadDigests> Digests() {
    if (!bodyStarted_) return nullptr;
    return std::make_shared<const DownloadDigests>(
        DownloadDigests{sha1_.GetHash(), sha256_.GetHash(), sha512_.GetHash()});
  }

 private:
  HTTPResponseReceiver& inner_;
  std::optional<std::uint64_t> expectedSize_;
  OpenSSLHashReceiver sha1_;
  OpenSSLHashReceiver sha256_;
  OpenSSLHashReceiver sha512_;
  DataTee<4> tee_;
  std::optional<OTSizeBound> bound_;
  bool bodyStarted_ = false;
};

void OTJobDebug(TextRange text) {
  if (IsLogLevelEnabled(LiteralRange("debug"))) LogStatement(LiteralRange("debug")) << text;
}

}  // namespace

OTHTTPRequester::OTHTTPRequester(const HttpRequestOptions& options)
    : options_(options), sender_(std::make_unique<CurlRequestSender>(options_)) {}

OTHTTPRequester::~OTHTTPRequester() = default;

void OTHTTPRequester::Request(HTTPRequest request) {
  OTJobDebug(LiteralRange(">>OTHTTPRequester"));
  lastDigests_.reset();
  OTDigestingResponse response(request.response, expectedSize_);
  SendHTTPRequest(*sender_, request.method, request.url.Range_(), request.body, request.bodyLength, response,
                  options_, request.headers);
  lastDigests_ = response.Digests();
  OTJobDebug(LiteralRange("<<OTHTTPRequester"));
}

HttpRequestOptions ToolDownloadRequestOptions(Interruptor& interruptor) {
  const DownloadHttpsSettings https = ToolDownloadHttps();
  const std::uint32_t timeout = ToolDownloadTimeoutSeconds();
  HttpRequestOptions options;
  options.userAgent.Assign(LiteralRange("QXLDownloadCacher"));
  options.interruptor = &interruptor;
  // Without a time-out of the run a connection may take 15 s; the download time-out bounds how long
  // a transfer may go without receiving a byte, never how long a large file may take.
  options.connectTimeout = 15000000;
  options.stallTimeout = 30000000;
  if (timeout != 0) {
    options.connectTimeout = static_cast<std::int64_t>(std::min<std::uint32_t>(timeout, 300)) * 1000000;
    options.stallTimeout = static_cast<std::int64_t>(timeout) * 1000000;
  }
  options.SetProxy(ToolDownloadProxy());
  options.httpsMode = https.httpsMode;
  if (!https.caBundle.IsEmpty()) options.caFile = https.caBundle;
  // Peer verification goes off only by the operator's explicit choice; without a CA bundle the
  // peer is verified against the system's store.
  options.verifyPeer = https.verifyPeer;
  options.verifyHost = true;
  options.allowUnsafeLegacyRenegotiation = https.allowUnsafeLegacyRenegotiation;
  options.followRedirects = true;
  options.connectionPool = ToolDownloadConnections();
  // A fetched file waits for the disk with every other file of the run: the cache flushes its file
  // system once before its index names them (DownloadCache::Close), and a file that a crash caught
  // unflushed is named by no saved index row.
  options.durableTarget = false;
  return options;
}

void OTJobThread::RecordFailure(TextRange text) {
  failureText_.Append(text);
  WriteFailedMarker(jobFolder_, text);
}

void OTJobThread::Run() {
  // Gone before the job counts as finished, so no idle worker holds any of it.
  const ScopedThreadOpenSSLState openSSLState;
  const std::uint32_t count = items_.Count();
  for (std::uint32_t i = 0; i < count; ++i) {
    const DownloadSpec& record = items_.At(i);
    if (!record.pending || record.excluded) continue;
    AutoUString<UTF8> failure;
    FileLocation target;
    try {
      target = record.WorkFileIn(jobFolder_);
    } catch (const DebuggableException& error) {
      // A digest from the list that is no file name: this file fails, the job goes on.
      failure = Format1("Exception: {msg} ", error.Text());
    }
    const AutoUString<UTF8> workName = record.CacheBaseName();
    DownloadSource source(configuration_);
    source.Reset();
    AutoUString<UTF8> url;
    AutoUString<UTF8> relayRecord;
    std::uint64_t relaySourceId = 0;
    bool fromPeer = false;
    AutoUString<UTF8> sourceError;
    while (!target.IsEmpty() && source.NextURL(url, relayRecord, relaySourceId, record.byOrdinal != 0, workName.Range_(),
                          record.url.Range_(), record.hashValue.Range_(), record.hashAlgorithm.Range_(), fromPeer,
                          sourceError)) {
      const HttpRequestOptions options = ToolDownloadRequestOptions(stopFlag_);
      if (!options.verifyPeer) WriteResult(LiteralRange("SSL VerifyPeer turned off"));
      const std::uint32_t timeout = ToolDownloadTimeoutSeconds();
      if (timeout != 0) {
        AutoUString<UTF8> line(LiteralRange("Download timeout="));
        line.Append(FormatUnsigned32(timeout, 1).Range());
        line.Append(LiteralRange(", connection timeout="));
        line.Append(FormatUnsigned32(std::min<std::uint32_t>(timeout, 300), 1).Range());
        WriteResult(line.Range_());
      }
      try {
        OTHTTPRequester requester(options);
        std::uint64_t size = 0;
        if (record.ParsedSize(size)) requester.ExpectSize(size);
        requester.GetToFile(url.Range_(), target, options);
        fetchedDigests_ = requester.LastDigests();
        fetchedFile_ = target;
      } catch (const DownloadSizeExceeded& error) {
        failure = AutoUString<UTF8>(error.Text());
      } catch (const UnexpectedHTTPResponse& error) {
        failure = Format2("HTTP: {status} {reason} ", FormatUnsigned32(static_cast<std::uint32_t>(error.StatusCode()), 1).Range(),
                          error.ReasonPhrase().Range_());
      } catch (const StopRequest&) {
        // A stopped job reports why it ended, rather than leaving no result at all.
        failure.Assign(LiteralRange("Exception: Download stopped. "));
      } catch (const FileIOError& error) {
        // Writing the file failed (a full volume, say): the system's reason says what to mend; the
        // names of the job's own files would not.
        failure = Format1("Exception: {msg} ", error.Code() != 0 ? WindowsErrorText(error.Code(), nullptr).Range_()
                                                                  : error.Text());
      } catch (const DebuggableException& error) {
        failure = Format1("Exception: {msg} ", error.Text());
      }
    }
    if (!failure.IsEmpty()) {
      AutoUString<UTF8> line(LiteralRange("Failure (action "));
      line.Append(jobFolder_.FileName());
      line.Append(LiteralRange("): "));
      line.Append(failure);
      WriteResult(line.Range_());
      RecordFailure(failure.Range_());
      continue;
    }
    if (!items_.FindNextPending(i + 1)) {
      try {
        WriteSuccessMarker(jobFolder_);
        done_.store(true, std::memory_order_release);
      } catch (...) {
        RecordFailure(LiteralRange("Unable to write success file."));
      }
    }
  }
}
