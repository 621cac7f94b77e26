/*
 * Sends one HTTP request at a time through a libcurl easy handle attached to a multi handle, and
 * drives the transfer in short steps on the caller's thread. The constructor makes the easy
 * handle, takes a transport (multi handle plus connection cache) from a pool or makes its own, and
 * registers static callbacks that all reach the same Impl. A request runs as Start, then
 * Header/EndOfHeader pairs, then Body, which hands libcurl the header list and attaches the
 * handle; bytes pushed into the returned receiver are pumped out through OnRead. StatusCode,
 * ReasonPhrase and HeaderBlock step until the first body bytes arrive, and the Body reader drains
 * what OnWrite buffered. Exceptions raised inside callbacks are stored in callbackFailure and
 * thrown again by Perform on the caller's side.
 */
#include "http/CurlRequestSender.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/DateTime.h"
#include "foundation/FreeWith.h"
#include "http/CurlErrors.h"
#include "http/HTTPHead.h"
#include "http/HttpRequestOptions.h"
#include "http/SocketSendBack.h"
#include "http/TLSContext.h"
#include "http/Throttling.h"
#include "http/TransferPace.h"
#include "platform/FileErrors.h"
#include "platform/FileSystem.h"
#include "platform/RequirementFailure.h"
#include "signing/MimeHeaders.h"
#include "signing/MimeWriters.h"
#include "signing/OpenSSLStartup.h"
#include "text/LineMaker.h"
#include "text/TextOperations.h"
#include "text/Transcoders.h"

namespace {

// The proxy authentication set used when the options name no methods; it is also the setting of
// every new handle.
constexpr unsigned long kCurlDefaultProxyAuth = 0xFFFFFEEFul;
// A transfer step never waits longer than this for the network, so that a stop requested on
// another thread, or a short stall time-out, is noticed promptly.
constexpr int kCurlLongestWaitMs = 100;

// UTF-8 text turned into the ANSI code page by way of wide text; used for the proxy, its
// exceptions and the CA bundle path.
std::string CurlAnsi(TextRange utf8) { return WideToAnsiStdString(Utf8ToWide(utf8)); }

// Copies the bytes unchanged; the std::string supplies the NUL terminator that libcurl's C strings
// need.
std::string CurlText(TextRange text) { return std::string(text.begin(), text.end()); }

// curl_easy_setopt is variadic, so the value must already have the type the option expects (long,
// pointer or curl_off_t); this wrapper does no conversion.
template <class T>
void CurlSet(CURL* easy, CURLoption option, T value) {
  curl_easy_setopt(easy, option, value);
}

using CurlEasyPtr = std::unique_ptr<CURL, FreeWith<&curl_easy_cleanup>>;
using CurlMultiPtr = std::unique_ptr<CURLM, FreeWith<&curl_multi_cleanup>>;
using CurlListPtr = std::unique_ptr<curl_slist, FreeWith<&curl_slist_free_all>>;

// The slot of an OpenSSL context that leads its handshake notices back to the sender.
int CurlSenderSlot() {
  // Allocated once per process on first use; the same index is used to store the transport in
  // OnTlsContext and to look it up in OnTlsInfo.
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// Whether the handshake had read a message of the server: a client still in its first states has
// heard nothing from the other end that TLS could make sense of.
bool CurlServerSpokeTls(OSSL_HANDSHAKE_STATE state) { return state != TLS_ST_BEFORE && state != TLS_ST_CW_CLNT_HELLO; }

}  // namespace

// A libcurl multi handle, whose connection cache keeps the connections of the transfers it ran, and
// the place where the TLS contexts of those connections report their handshakes: the sender that
// runs on the transport, none while it waits in a pool. A context outlives the sender that made its
// connection when the connection is reused, so it never points at a sender.
struct CurlTransport {
  CurlTransport() : multi(curl_multi_init()) {
    // curl_multi_init returns null on failure, which becomes multi_init_Failed.
    if (!multi) throw curl::multi_init_Failed();
  }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;
  ~CurlTransport() {
    // Connections that close now may still report.
    handshake = nullptr;
    // Resetting the multi handle closes its cached connections; with handshake already null,
    // OnTlsInfo ignores anything they report while shutting down.
    multi.reset();
  }

  // Points at the handshakeFailure of the sender currently using this transport; set by the
  // sender's constructor and cleared by Give and by the destructor.
  curl::TlsHandshakeFailure* handshake = nullptr;
  CurlMultiPtr multi;
};

// keepIdle caps how many idle transports are kept; lock guards idle, which is used as a stack.
struct CurlConnectionPool::Impl {
  std::size_t keepIdle;
  mutable std::mutex lock;
  std::vector<std::unique_ptr<CurlTransport>> idle;
};

CurlConnectionPool::CurlConnectionPool(std::size_t keepIdle) : impl_(std::make_unique<Impl>()) {
  impl_->keepIdle = keepIdle;
}

CurlConnectionPool::~CurlConnectionPool() = default;

// Returns the most recently given transport, so the newest connections are reused first. The lock
// is held only around the vector; a new transport is made outside it, after the library is
// initialized.
std::unique_ptr<CurlTransport> CurlConnectionPool::Take() {
  {
    std::lock_guard guard(impl_->lock);
    if (!impl_->idle.empty()) {
      std::unique_ptr<CurlTransport> transport = std::move(impl_->idle.back());
      impl_->idle.pop_back();
      return transport;
    }
  }
  InitializeCurlLibrary();
  return std::make_unique<CurlTransport>();
}

void CurlConnectionPool::Give(std::unique_ptr<CurlTransport> transport) noexcept {
  if (!transport) return;
  // Cleared before the transport becomes available to another sender, so late reports from its
  // connections never reach the sender that gave it back.
  transport->handshake = nullptr;
  std::unique_lock guard(impl_->lock);
  // Over the cap the transport is destroyed after unlocking, so closing its connections does not
  // hold up other threads. With keepIdle 2 and two idle transports, a third is destroyed; with
  // keepIdle 0 none is ever kept.
  if (impl_->idle.size() >= impl_->keepIdle) {
    guard.unlock();
    transport.reset();
    return;
  }
  try {
    impl_->idle.push_back(std::move(transport));
  } catch (...) {
    // No room to keep it: its connections close.
  }
}

std::size_t CurlConnectionPool::IdleCount() const {
  // The mutex is mutable so this const query can lock it.
  std::lock_guard guard(impl_->lock);
  return impl_->idle.size();
}

void InitializeCurlLibrary() {
  static std::once_flag once;
  // call_once runs curl_global_init exactly once even when several threads make their first sender
  // or transport at the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TextRange SchemeOfURLText(TextRange url) {
  const char* p = url.begin();
  while (p != url.end() && *p != ':' && *p != '/' && *p != '?' && *p != '#') ++p;
  if (p == url.end() || *p != ':') return TextRange();
  return TextRange(url.begin(), p);
}

void RequireWebScheme(TextRange url) {
  const TextRange scheme = SchemeOfURLText(url);
  if (EqualsIgnoreCaseAscii(scheme, LiteralRange("https")) || EqualsIgnoreCaseAscii(scheme, LiteralRange("http"))) {
    return;
  }
  const std::string text = "Protocol \"" + CurlText(scheme) + "\" not supported";
  throw curl::Error(CURLE_UNSUPPORTED_PROTOCOL, text.c_str());
}

// An empty list gives the default set; otherwise comma-separated names are matched without regard
// to case and unknown names are skipped. "Basic,ntlm" gives CURLAUTH_BASIC | CURLAUTH_NTLM; "foo"
// alone throws NoProxyAuthenticationMethodError.
unsigned long ProxyAuthMethodSet(TextRange methods) {
  unsigned long bits = 0;
  if (methods.empty()) {
    bits = kCurlDefaultProxyAuth;
  } else {
    static const struct {
      const char* name;
      unsigned long bit;
    } kMethods[] = {{"basic", CURLAUTH_BASIC},
                    {"digest", CURLAUTH_DIGEST},
                    {"negotiate", CURLAUTH_NEGOTIATE},
                    {"ntlm", CURLAUTH_NTLM},
                    {"digest_ie", CURLAUTH_DIGEST_IE}};
    for (const TextRange piece : Split(methods, LiteralRange(","), true, false)) {
      for (const auto& method : kMethods) {
        if (EqualsIgnoreCaseAscii(piece, CStringRange(method.name))) bits |= method.bit;
      }
    }
    if (bits == 0) throw NoProxyAuthenticationMethodError(LiteralRange("The proxy authentication method set is not valid."));
  }
  // In FIPS mode the digest bits are removed, from the default set too; a list naming only
  // "digest" or "digest_ie" is then empty and throws.
  if (IsFipsModeEnabled()) {
    bits &= ~static_cast<unsigned long>(CURLAUTH_DIGEST | CURLAUTH_DIGEST_IE);
    if (bits == 0) {
      throw FIPSNotSupportedAuthenticationMethodError(
          LiteralRange("The proxy authentication method set is not supported in fips mode."));
    }
  }
  return bits;
}

struct CurlRequestSender::Impl {
  // The request body's sink: bytes the caller pushes go to libcurl.
  class BodySink : public DataReceiver {
   public:
    explicit BodySink(Impl& owner) : owner_(owner) {}
    void Begin() override {}
    void Receive(const char* begin, const char* end) override { owner_.ReceiveBody(begin, end); }
    void End() override {}

   private:
    Impl& owner_;
  };

  // The response body's source.
  class BodyReader : public DataReader {
   public:
    explicit BodyReader(Impl& owner) : owner_(owner) {}
    void Rewind() override {}
    bool AtEnd() const override { return owner_.transferDone && owner_.readPos == owner_.response.size(); }
    void Read(OutputRange& output) override { owner_.ReadBody(output); }

   private:
    Impl& owner_;
  };

  // Collects the send-back records until they go out on the connection.
  class SendBackCollector : public DataReceiver {
   public:
    explicit SendBackCollector(std::string& target) : target_(target) {}
    void Begin() override {}
    void Receive(const char* begin, const char* end) override { target_.append(begin, end); }
    void End() override {}

   private:
    std::string& target_;
  };

  // The options are held by reference and must outlive the sender.
  explicit Impl(const HttpRequestOptions& o) : options(o) {}

  const HttpRequestOptions& options;
  // How the current transfer's TLS handshake failed, if it did; declared before the handles, whose
  // connections may still report while they close.
  curl::TlsHandshakeFailure handshakeFailure;
  // The list outlives the handle that points at it.
  CurlListPtr headerList;
  // The pool the transport came from and goes back to; none for a transport of this sender alone.
  std::shared_ptr<CurlConnectionPool> pool;
  std::unique_ptr<CurlTransport> transport;
  // Declared after transport, so it is destroyed before the multi handle it may be attached to.
  CurlEasyPtr easy;
  // True from curl_multi_add_handle in Body until Detach.
  bool attached = false;
  HTTPMethod method = HTTPMethod::GET;
  // libcurl's built-in CA path, read once in the constructor so Start can put it back when a
  // request gives no bundle.
  std::string defaultCaInfo;

  // A header value written to valueLines goes through valueFolder and valueFlattener into
  // headerValue; the constructor links them.
  std::string headerName;
  std::string headerValue;
  StringReceiver valueCollector{headerValue};
  LineFlattener valueFlattener{LiteralRange("\r\n"), valueCollector};
  HeaderLineWriter valueFolder;
  LineMaker valueLines;

  // Holds the first uploadCapacity body bytes so the body can be offered again from its start.
  // Invariant: sent <= fill <= uploadCapacity.
  std::unique_ptr<char[]> upload;
  std::size_t uploadCapacity = 0;
  std::size_t fill = 0;
  std::size_t sent = 0;
  // The bytes OnRead may hand to libcurl next; they lie in upload or, past its end, in the
  // caller's memory, and are empty while no push is under way.
  const char* offerBegin = nullptr;
  const char* offerEnd = nullptr;

  // Cleared when the caller gives its own Content-Type, so Body adds none.
  bool contentTypeNeeded = true;
  std::uint64_t bodyLength = 0;
  // The last line starting "HTTP/" and the header lines after it; interim and redirect responses
  // are replaced by later ones.
  std::string statusLine;
  std::string headerBlock;
  bool headersComplete = false;
  bool transferDone = false;
  // Body bytes not yet read; readPos counts the consumed prefix, which OnWrite removes.
  std::vector<char> response;
  std::size_t readPos = 0;
  // libcurl writes its error text here; Start clears it for each request.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  TransferPace pace;

  // Recorded by OnSocketOption and OnHeader for sending records back on the connection.
  curl_socket_t socket = CURL_SOCKET_BAD;
  SSL* tls = nullptr;
  bool sendBack = false;
  // Body bytes counted for the arrival records, and the clock reading taken when Body started the
  // transfer.
  std::uint64_t received = 0;
  std::int64_t bodyRequestedAt = 0;
  std::string sendBackBuffer;
  SendBackCollector sendBackCollector{sendBackBuffer};
  ArrivalTimeWriter arrivalWriter{sendBackCollector};
  // Non-null only while dynamic throttling is on and the transfer has not ended successfully.
  ArrivalTimeReceiver* arrival = nullptr;

  BodySink bodySink{*this};
  BodyReader bodyReader{*this};
  // options is declared earlier, so it is bound before this initializer reads options.progress,
  // which must not be null; Body sets the real length.
  ProgressMakingDataReceiver progress{bodySink, *options.progress, 0};

  // What a callback raised; libcurl was told to abort, and the step that ran it raises it again.
  std::exception_ptr callbackFailure;

  void Touch() { pace.Touch(PerformanceClockNow()); }
  void Moved(std::size_t bytes) { pace.Moved(bytes, PerformanceClockNow()); }
  void AskInterruptor() { options.interruptor->Check(); }
  // Every step uses the transport's multi handle, so transport must be set.
  CURLM* Multi() const { return transport->multi.get(); }

  void Detach() {
    if (!attached) return;
    // Cleared first, so a second call after a failed removal, as from the destructor, does
    // nothing.
    attached = false;
    if (const CURLMcode rc = curl_multi_remove_handle(Multi(), easy.get()); rc != CURLM_OK) {
      throw curl::Error(curl::MultiCode{rc});
    }
  }

  void AppendHeaderLine(const std::string& line) {
    // curl_slist_append returns the list's head (a new node when the list is empty) and leaves the
    // list intact on failure. release then reset gives the pointer that head without freeing the
    // old nodes, which are part of it.
    curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
    if (grown == nullptr) throw curl::curl_slist_append_Failed();
    headerList.release();
    headerList.reset(grown);
  }

  void StallCheck() {
    // A stall is reported as a libcurl time-out with empty text.
    if (pace.Stalled(PerformanceClockNow(), options.stallTimeout)) throw curl::Error(CURLE_OPERATION_TIMEDOUT, "");
  }

  int Perform() {
    int running = 0;
    CURLMcode rc;
    do {
      // CURLM_CALL_MULTI_PERFORM asks for another call at once, so the loop repeats until it
      // stops.
      rc = curl_multi_perform(Multi(), &running);
    } while (rc == CURLM_CALL_MULTI_PERFORM);
    if (rc != CURLM_OK) throw curl::Error(curl::MultiCode{rc});
    if (callbackFailure) {
      // Marked done before rethrowing, so readers do not keep stepping a transfer libcurl was told
      // to abort.
      transferDone = true;
      std::exception_ptr failure = std::exchange(callbackFailure, nullptr);
      std::rethrow_exception(failure);
    }
    // 0 means the transfer has ended and its result is waiting in curl_multi_info_read.
    return running;
  }

  void Pump() {
    // Loops until OnRead has taken the whole offer or the transfer stops running, for instance
    // when the server answers early; each round checks the stop request and the stall time-out.
    while (offerBegin != offerEnd) {
      // OnRead pauses the upload when the offer is empty, so each round unpauses it;
      // CURLE_BAD_FUNCTION_ARGUMENT is tolerated besides CURLE_OK.
      if (const CURLcode rc = curl_easy_pause(easy.get(), CURLPAUSE_CONT);
          rc != CURLE_OK && rc != CURLE_BAD_FUNCTION_ARGUMENT) {
        throw curl::Error(rc, curl_easy_strerror(rc));
      }
      WaitForTransferActivity(Multi(), kCurlLongestWaitMs);
      if (Perform() == 0) break;
      AskInterruptor();
      StallCheck();
    }
  }

  void ReceiveBody(const char* begin, const char* end) {
    const std::size_t size = static_cast<std::size_t>(end - begin);
    // With a 64 KiB buffer, fill 60 KiB and a 10 KiB push: 4 KiB are copied and offered from sent,
    // then sent becomes 64 KiB and the remaining 6 KiB are offered straight from the caller's
    // memory. Once the buffer is full, copied is 0.
    const std::size_t copied = std::min(size, uploadCapacity - fill);
    if (copied != 0) std::memcpy(upload.get() + fill, begin, copied);
    fill += copied;
    offerBegin = upload.get() + sent;
    offerEnd = upload.get() + fill;
    Pump();
    sent = fill;
    if (copied < size) {
      // Beyond the buffer the bytes go to libcurl from the caller's memory and are not kept.
      offerBegin = begin + copied;
      offerEnd = end;
      Pump();
    }
    // The offer is emptied so nothing refers to the caller's memory after return; OnRead pauses
    // until the next push.
    offerBegin = offerEnd = nullptr;
  }

  void TransferStep() {
    // The stop request and stall are checked before waiting, and the wait is capped, so no step
    // blocks longer than the cap.
    AskInterruptor();
    StallCheck();
    WaitForTransferActivity(Multi(), kCurlLongestWaitMs);
    if (Perform() != 0) return;
    transferDone = true;
    int left = 0;
    const CURLMsg* message = curl_multi_info_read(Multi(), &left);
    if (message == nullptr) throw curl::multi_info_read_Failed();
    // A finished transfer with an error throws with libcurl's error text and the recorded
    // handshake; a successful one only ends the arrival records.
    if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) {
      curl::Error failure(message->data.result, errorBuffer);
      failure.handshake = handshakeFailure;
      throw failure;
    }
    if (arrival != nullptr) {
      arrival->End();
      arrival = nullptr;
    }
  }

  void ReadHead() {
    while (!headersComplete && !transferDone) TransferStep();
  }

  void CopyBuffered(OutputRange& output) {
    // Copies as many buffered bytes as fit; returns at once when either side has none.
    const std::size_t n = std::min(output.Room(), response.size() - readPos);
    if (n == 0) return;
    output.Append(response.data() + readPos, response.data() + readPos + n);
    readPos += n;
  }

  void ReadBody(OutputRange& output) {
    CopyBuffered(output);
    // Steps until the output is full or the transfer has ended; at the end the output may hold
    // fewer bytes.
    while (!output.IsFull() && !transferDone) {
      TransferStep();
      CopyBuffered(output);
    }
  }

  // Offers the buffer from its start again, for a rewind or a new connection; callers first check
  // that the whole body is still in the buffer.
  void ResetOffer() {
    offerBegin = upload.get();
    offerEnd = upload.get() + fill;
  }

  void SendBackNow() {
    if (sendBackBuffer.empty()) return;
    long count = -1;
    if (tls != nullptr) {
      // A failed or blocked SSL_write counts as 0 bytes, so the records stay in the buffer for the
      // next call.
      const int n = SSL_write(tls, sendBackBuffer.data(), static_cast<int>(sendBackBuffer.size()));
      count = n > 0 ? n : 0;
    } else if (socket != CURL_SOCKET_BAD) {
      unsigned error = 0;
      count = SendOnConnectedSocket(static_cast<int>(socket), sendBackBuffer.data(), sendBackBuffer.size(), &error);
      // A failing plain socket ends the transfer as a send error.
      if (count < 0) throw curl::Error(CURLE_SEND_ERROR, "");
    } else {
      // A TLS connection that was not recorded cannot carry the records; they are dropped.
      count = static_cast<long>(sendBackBuffer.size());
    }
    // Removes only the bytes written; the rest waits for the next call from OnWrite.
    sendBackBuffer.erase(0, static_cast<std::size_t>(count));
  }

  // Callbacks: nothing raised inside them reaches libcurl.
  static std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    Impl& self = *static_cast<Impl*>(user);
    try {
      self.AskInterruptor();
      self.Touch();
      // Pausing here lets ReceiveBody return to the caller; Pump unpauses the transfer when more
      // bytes are offered.
      if (self.offerBegin == self.offerEnd) return CURL_READFUNC_PAUSE;
      const std::size_t n = std::min(size * count, static_cast<std::size_t>(self.offerEnd - self.offerBegin));
      self.Moved(n);
      std::memcpy(buffer, self.offerBegin, n);
      self.offerBegin += n;
      return n;
    } catch (...) {
      self.callbackFailure = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
  }

  static int OnSeek(void* user, curl_off_t offset, int origin) {
    Impl& self = *static_cast<Impl*>(user);
    // Only a rewind to offset 0 is accepted, and only while sent is below the buffer's capacity;
    // anything else fails the seek.
    if (offset != 0 || origin != SEEK_SET || self.sent >= self.uploadCapacity) return CURL_SEEKFUNC_FAIL;
    self.ResetOffer();
    return CURL_SEEKFUNC_OK;
  }

  // Runs for each new socket libcurl creates, so a connection opened for a retry or redirect sends
  // the body from its start again.
  static int OnSocketOption(void* user, curl_socket_t socket, curlsocktype) {
    Impl& self = *static_cast<Impl*>(user);
    try {
      // The body's start is gone: a new connection could not send the body again.
      if (self.sent >= self.uploadCapacity) RaiseRequirementFailure("HTTPRequestSender", 584, "false");
      self.ResetOffer();
      self.socket = socket;
      return CURL_SOCKOPT_OK;
    } catch (...) {
      self.callbackFailure = std::current_exception();
      return CURL_SOCKOPT_ERROR;
    }
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    Impl& self = *static_cast<Impl*>(user);
    const std::size_t n = size * count;
    try {
      self.AskInterruptor();
      self.Moved(n);
      // With keepSocket, libcurl's SSL object is captured once, and only from the OpenSSL backend,
      // for SendBackNow.
      if (self.options.keepSocket && self.tls == nullptr) {
        const curl_tlssessioninfo* info = nullptr;
        if (const CURLcode rc = curl_easy_getinfo(self.easy.get(), CURLINFO_TLS_SSL_PTR, &info); rc != CURLE_OK) {
          throw curl::Error(rc, curl_easy_strerror(rc));
        }
        if (info != nullptr && info->backend == CURLSSLBACKEND_OPENSSL) self.tls = static_cast<SSL*>(info->internals);
      }
      // A status line starts a new response, so the header lines of an interim or redirect
      // response are dropped.
      if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        self.headerBlock.clear();
        self.statusLine.assign(data, n);
      } else {
        self.headerBlock.append(data, n);
      }
      return n;
    } catch (...) {
      self.callbackFailure = std::current_exception();
      // Any count other than n makes libcurl abort the transfer.
      return n + 1;
    }
  }

  static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
    Impl& self = *static_cast<Impl*>(user);
    const std::size_t n = size * count;
    try {
      self.AskInterruptor();
      self.Moved(n);
      const bool dynamic = self.options.throttle.dynamicEnabled;
      // Whether the server asked for records is decided once, on the first body bytes, by a
      // case-sensitive search of the header block.
      if (!self.headersComplete && dynamic) {
        self.sendBack = self.headerBlock.find("x-qxl-sendbackchannel: 1") != std::string::npos;
      }
      self.headersComplete = true;
      if (dynamic && self.sendBack && self.arrival != nullptr) {
        self.arrival->Arrival(self.received, n, PerformanceClockNow() - self.bodyRequestedAt);
        self.received += n;
        self.SendBackNow();
      }
      // Compact before appending, so the buffer stays as large as one step's bytes.
      if (self.readPos != 0) {
        self.response.erase(self.response.begin(), self.response.begin() + static_cast<std::ptrdiff_t>(self.readPos));
        self.readPos = 0;
      }
      // Growth at least doubles the capacity: capacity 4096, size 0 and n 5000 reserve 8192.
      if (self.response.capacity() < self.response.size() + n) {
        self.response.reserve(std::max(self.response.capacity() * 2, self.response.size() + n));
      }
      self.response.insert(self.response.end(), data, data + n);
      return n;
    } catch (...) {
      self.callbackFailure = std::current_exception();
      // Returning 0 for a non-empty chunk makes libcurl abort the transfer.
      return 0;
    }
  }

  static CURLcode OnTlsContext(CURL*, void* sslContext, void* user) {
    Impl& self = *static_cast<Impl*>(user);
    try {
      SSL_CTX* context = static_cast<SSL_CTX*>(sslContext);
      // The transport, not the sender, is stored, because the context may outlive this sender on a
      // reused connection; the info callback is installed only if storing succeeded.
      ConfigureTLSContext(context, self.options);
      if (SSL_CTX_set_ex_data(context, CurlSenderSlot(), self.transport.get()) == 1) {
        SSL_CTX_set_info_callback(context, &OnTlsInfo);
      }
      return CURLE_OK;
    } catch (...) {
      self.callbackFailure = std::current_exception();
      // The stored exception is rethrown by Perform; this return code makes libcurl fail the
      // connection.
      return CURLE_FAILED_INIT;
    }
  }

  // Runs on the transferring thread as each handshake step returns, while OpenSSL's error queue
  // still holds what made the step fail.
  static void OnTlsInfo(const SSL* tls, int where, int result) {
    // Only the end of a handshake step that did not succeed is looked at.
    if ((where & SSL_CB_EXIT) == 0 || result > 0) return;
    const auto* transport = static_cast<CurlTransport*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(tls), CurlSenderSlot()));
    if (transport == nullptr || transport->handshake == nullptr) return;
    const int kind = SSL_get_error(tls, result);
    // Wanting to read or write is waiting for the network, not failure, so it is not recorded.
    if (kind != SSL_ERROR_SSL && kind != SSL_ERROR_SYSCALL && kind != SSL_ERROR_ZERO_RETURN) return;
    curl::TlsHandshakeFailure& failure = *transport->handshake;
    failure.failed = true;
    failure.serverSpokeTls = CurlServerSpokeTls(SSL_get_state(tls));
    // Peeking leaves OpenSSL's queue unchanged; a later failing step overwrites the earlier
    // record.
    failure.openSslError = ERR_peek_last_error();
  }

  // Returns success without closing, so with keepSocket the socket stays open after libcurl is
  // done with it; installed only by Start when keepSocket is set.
  static int OnCloseSocket(void*, curl_socket_t) { return 0; }

  // libcurl reads some answers entirely inside one step and hands none of their bytes out: the body
  // of a proxy's 407 to a CONNECT is read and dropped there, and one that never ends would keep the
  // step from returning. Its progress calls still come, so the stop and the stall time-out are
  // checked there too.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Impl& self = *static_cast<Impl*>(user);
    try {
      self.AskInterruptor();
      self.StallCheck();
      return 0;
    } catch (...) {
      self.callbackFailure = std::current_exception();
      // A non-zero return makes libcurl abort the transfer.
      return 1;
    }
  }
};

CurlRequestSender::CurlRequestSender(const HttpRequestOptions& options) : impl_(std::make_unique<Impl>(options)) {
  InitializeCurlLibrary();
  Impl& d = *impl_;
  d.easy.reset(curl_easy_init());
  // curl_easy_init returns null on failure.
  if (!d.easy) throw curl::easy_init_Failed();
  // A sender that takes the socket over, or checks certificates through the caller's callback (which
  // a reused connection's context would keep), has connections of its own.
  if (options.connectionPool && !options.keepSocket && !options.directOCSP && options.verifyCallback == nullptr) {
    d.pool = options.connectionPool;
    d.transport = d.pool->Take();
  } else {
    d.transport = std::make_unique<CurlTransport>();
  }
  // Pooled or not, the transport reports handshakes into this sender's record.
  d.transport->handshake = &d.handshakeFailure;
  d.uploadCapacity = PostBufferBytes();
  d.upload = std::make_unique<char[]>(d.uploadCapacity);
  d.valueFolder.SetOutput(&d.valueFlattener);
  d.valueLines.SetTarget(&d.valueFolder);

  CURL* easy = d.easy.get();
  Impl* self = &d;
  // NOPROGRESS 0 turns the progress callback on, which OnProgress needs to check the stop request
  // and stall.
  CurlSet(easy, CURLOPT_NOPROGRESS, 0L);
  CurlSet(easy, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
  CurlSet(easy, CURLOPT_XFERINFODATA, self);
  CurlSet(easy, CURLOPT_NOSIGNAL, 1L);
  CurlSet(easy, CURLOPT_READFUNCTION, &Impl::OnRead);
  CurlSet(easy, CURLOPT_READDATA, self);
  CurlSet(easy, CURLOPT_SEEKFUNCTION, &Impl::OnSeek);
  CurlSet(easy, CURLOPT_SEEKDATA, self);
  CurlSet(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  CurlSet(easy, CURLOPT_HEADERDATA, self);
  CurlSet(easy, CURLOPT_WRITEFUNCTION, &Impl::OnWrite);
  CurlSet(easy, CURLOPT_WRITEDATA, self);
  CurlSet(easy, CURLOPT_SOCKOPTFUNCTION, &Impl::OnSocketOption);
  CurlSet(easy, CURLOPT_SOCKOPTDATA, self);
  // connectTimeout is divided by 1000 and clamped to the int32 range; 30,000,000 gives 30,000 ms.
  const std::int64_t connectMs = std::clamp<std::int64_t>(options.connectTimeout / 1000, INT32_MIN, INT32_MAX);
  CurlSet(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
  CurlSet(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::OnTlsContext);
  CurlSet(easy, CURLOPT_SSL_CTX_DATA, self);
  CurlSet(easy, CURLOPT_SSLVERSION, 0L);
  CurlSet(easy, CURLOPT_ERRORBUFFER, d.errorBuffer);
  CurlSet(easy, CURLOPT_PROXYAUTH, kCurlDefaultProxyAuth);
  CurlSet(easy, CURLOPT_PROXYUSERPWD, ":");
  // Only web schemes reach the network, also through redirects.
  CurlSet(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  CurlSet(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  char* caInfo = nullptr;
  // libcurl's default CA path is read before any request sets one, so Start can restore it.
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &caInfo) == CURLE_OK && caInfo != nullptr) d.defaultCaInfo = caInfo;

  // Runs on each construction, so every new sender applies the current settings.
  RevocationStatusCache::Instance().SetHours(static_cast<int>(CurrentHttpClientSettings().OCSPCacheHours()));
}

CurlRequestSender::~CurlRequestSender() {
  Impl& d = *impl_;
  try {
    d.Detach();
  } catch (...) {
    // A handle that could not leave its transport takes the transport with it.
    return;
  }
  // Only a pooled transport is given back; a sender's own transport is destroyed with the members,
  // the easy handle first.
  if (d.pool) {
    // A finished transfer left its connection in the transport's cache; an unfinished one closed it.
    d.easy.reset();
    d.pool->Give(std::move(d.transport));
  }
}

void CurlRequestSender::Start(HTTPMethod method, TextRange url) {
  Impl& d = *impl_;
  const HttpRequestOptions& o = d.options;
  d.AskInterruptor();
  d.pace.Restart(PerformanceClockNow());

  d.headerName.clear();
  d.headerValue.clear();
  // The previous request's handle leaves the multi before the header list it points at is freed.
  d.Detach();
  d.headerList.reset();
  d.fill = d.sent = 0;
  d.offerBegin = d.offerEnd = nullptr;
  d.bodyLength = 0;
  d.headersComplete = d.transferDone = false;
  d.contentTypeNeeded = true;
  d.statusLine.clear();
  d.headerBlock.clear();
  d.response.clear();
  d.readPos = 0;
  d.errorBuffer[0] = '\0';
  d.handshakeFailure = {};
  d.callbackFailure = nullptr;
  d.socket = CURL_SOCKET_BAD;
  d.tls = nullptr;
  d.arrival = nullptr;
  d.method = method;

  // Throws before any option of this request is set.
  RequireWebScheme(url);
  const bool https = EqualsIgnoreCaseAscii(SchemeOfURLText(url), LiteralRange("https"));

  CURL* easy = d.easy.get();
  if (o.keepSocket) {
    CurlSet(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnCloseSocket);
    CurlSet(easy, CURLOPT_CLOSESOCKETDATA, &d);
  }
  const std::string urlText = CurlText(url);
  CurlSet(easy, CURLOPT_URL, urlText.c_str());
  // Clears the custom method and upload mode of an earlier request before the switch sets this
  // one's.
  CurlSet(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  CurlSet(easy, CURLOPT_UPLOAD, 0L);
  // A redirect never leaves https for plain http.
  CurlSet(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  switch (method) {
    case HTTPMethod::GET:
      CurlSet(easy, CURLOPT_HTTPGET, 1L);
      break;
    case HTTPMethod::POST:
      CurlSet(easy, CURLOPT_POST, 1L);
      break;
    case HTTPMethod::PUT:
      CurlSet(easy, CURLOPT_UPLOAD, 1L);
      break;
    case HTTPMethod::HEAD:
      CurlSet(easy, CURLOPT_NOBODY, 1L);
      break;
    case HTTPMethod::DELETE:
    case HTTPMethod::CONNECT:
    case HTTPMethod::TRACE:
    case HTTPMethod::OPTIONS: {
      CurlSet(easy, CURLOPT_HTTPGET, 1L);  // clears a HEAD's or an upload's mode of an earlier request
      const std::string name = CurlText(HTTPMethodName(method));
      CurlSet(easy, CURLOPT_CUSTOMREQUEST, name.c_str());
      break;
    }
  }
  const std::string agent = CurlText(o.userAgent);
  CurlSet(easy, CURLOPT_USERAGENT, agent.c_str());
  // Set only when given, so an empty name or password leaves libcurl's setting unchanged.
  if (!o.userName.IsEmpty()) CurlSet(easy, CURLOPT_USERNAME, o.userName.Str().c_str());
  if (!o.password.IsEmpty()) CurlSet(easy, CURLOPT_PASSWORD, o.password.Str().c_str());
  if (!o.proxy.IsEmpty()) {
    CurlSet(easy, CURLOPT_PROXY, CurlAnsi(o.proxy).c_str());
    if (!o.proxyExceptions.IsEmpty()) CurlSet(easy, CURLOPT_NOPROXY, CurlAnsi(o.proxyExceptions).c_str());
    if (o.proxyTunnel) CurlSet(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // Throws for an invalid method set, but only when a proxy is used.
    CurlSet(easy, CURLOPT_PROXYAUTH, ProxyAuthMethodSet(o.proxyAuthMethods));
  }
  CurlSet(easy, CURLOPT_FOLLOWLOCATION, o.followRedirects ? 1L : 0L);
  if (o.followRedirects) CurlSet(easy, CURLOPT_MAXREDIRS, 20L);

  std::string caPath;
  // Only a regular file with non-zero size becomes the bundle; a missing path or a directory falls
  // back to the default, and a size that cannot be read throws InvalidFileAttrs.
  if (o.caFile.has_value() && !o.caFile->IsEmpty()) {
    const std::uint32_t attributes = GetFileAttributesOf(*o.caFile);
    if (attributes != kInvalidFileAttributes && (attributes & kFileAttributeDirectory) == 0) {
      std::error_code error;
      const auto size = std::filesystem::file_size(SystemPathOf(*o.caFile), error);
      if (error) throw InvalidFileAttrs(*o.caFile, 0);
      if (size != 0) caPath = CurlAnsi(o.caFile->Text());
    }
  }
  // Without a usable bundle the system's default store verifies the peer; verification is never
  // switched off for want of a bundle.
  CurlSet(easy, CURLOPT_CAINFO, caPath.empty() ? (d.defaultCaInfo.empty() ? nullptr : d.defaultCaInfo.c_str())
                                               : caPath.c_str());
  CurlSet(easy, CURLOPT_SSL_VERIFYPEER, o.verifyPeer ? 1L : 0L);
  // Host verification uses 2, the name check, or is off.
  CurlSet(easy, CURLOPT_SSL_VERIFYHOST, o.verifyHost ? 2L : 0L);
  // OCSP stapling is asked for only when revocation is checked and not by direct OCSP.
  CurlSet(easy, CURLOPT_SSL_VERIFYSTATUS, o.checkRevocation && !o.directOCSP ? 1L : 0L);

  // Asks for the connection to close only when a proxy is used and keepConnection is off.
  if (!o.keepConnection && !o.proxy.IsEmpty()) d.AppendHeaderLine("Connection: close");
  // The empty value keeps libcurl from adding its own Expect header.
  d.AppendHeaderLine("Expect:");
}

// One header at a time: its value is collected from the returned receiver until EndOfHeader.
DataReceiver& CurlRequestSender::Header(TextRange name) {
  Impl& d = *impl_;
  d.AskInterruptor();
  d.Touch();
  d.headerName = CurlText(name);
  d.headerValue.clear();
  return d.valueLines;
}

void CurlRequestSender::EndOfHeader() {
  Impl& d = *impl_;
  d.AskInterruptor();
  d.Touch();
  const TextRange name = StringRange(d.headerName);
  // Accept-Encoding goes to libcurl's own option instead of the header list.
  if (EqualsIgnoreCaseAscii(name, LiteralRange("Accept-Encoding"))) {
    CurlSet(d.easy.get(), CURLOPT_ACCEPT_ENCODING, d.headerValue.c_str());
    return;
  }
  if (EqualsIgnoreCaseAscii(name, LiteralRange("Content-Type"))) d.contentTypeNeeded = false;
  d.AppendHeaderLine(d.headerName + ": " + d.headerValue);
}

DataReceiver& CurlRequestSender::Body(std::uint64_t length) {
  return Body(length, LiteralRange("application/octet-stream"));
}

// Headers must all be given before this, since it hands the list to libcurl and attaches the
// handle, starting the transfer that later pushes and reads drive.
DataReceiver& CurlRequestSender::Body(std::uint64_t length, TextRange contentType) {
  Impl& d = *impl_;
  const HttpRequestOptions& o = d.options;
  d.AskInterruptor();
  d.Touch();
  d.bodyLength = length;
  // A Content-Type is added only for POST or PUT with a non-empty body and when the caller gave
  // none.
  if ((d.method == HTTPMethod::POST || d.method == HTTPMethod::PUT) && length != 0 && d.contentTypeNeeded) {
    d.AppendHeaderLine("Content-Type: " + CurlText(contentType));
  }
  CURL* easy = d.easy.get();
  if (!o.range.IsEmpty()) CurlSet(easy, CURLOPT_RANGE, o.range.Str().c_str());
  CurlSet(easy, CURLOPT_HTTPHEADER, d.headerList.get());
  // Both sizes are set, so whichever one the method uses carries the length.
  CurlSet(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
  CurlSet(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  if (o.noSignal.has_value()) CurlSet(easy, CURLOPT_NOSIGNAL, static_cast<long>(*o.noSignal));
  if (const CURLMcode rc = curl_multi_add_handle(d.Multi(), easy); rc != CURLM_OK) {
    throw curl::Error(curl::MultiCode{rc});
  }
  d.attached = true;
  // Dynamic throttling resets the send-back state per request and starts the arrival records at
  // the time the body is requested.
  if (o.throttle.dynamicEnabled) {
    d.sendBack = false;
    d.received = 0;
    d.bodyRequestedAt = PerformanceClockNow();
    d.sendBackBuffer.clear();
    d.arrival = &d.arrivalWriter;
    d.arrivalWriter.Begin();
  }
  d.progress.Setup(d.bodySink, *o.progress, static_cast<std::int64_t>(length));
  return d.progress;
}

int CurlRequestSender::StatusCode() {
  // Steps until the headers are complete, then parses the last status line.
  impl_->ReadHead();
  return static_cast<int>(StatusCodeOf(StringRange(impl_->statusLine)));
}

TextRange CurlRequestSender::ReasonPhrase() {
  impl_->ReadHead();
  return ReasonPhraseOf(StringRange(impl_->statusLine));
}

TextRange CurlRequestSender::HeaderBlock() {
  impl_->ReadHead();
  return StringRange(impl_->headerBlock);
}

// The same reader is returned on every call; the first StatusCode or Body read drives the
// transfer.
DataReader& CurlRequestSender::Body() { return impl_->bodyReader; }
