/*
 * Runs one download job on its own thread: for each pending, non-excluded item it asks a
 * DownloadSource for URLs and fetches each one through the restartable HTTP handler, or through
 * the plugin for URLs the plugin claims. It records every outcome as a file in the job folder.
 * "retry" holds four little-endian 32-bit fields (tag, attempts, last failure minute, previous
 * attempts), which DownloadJobState uses to space retries with a doubling delay; "0" marks
 * success, and "failed" and "lastFailure" carry failure text. Run owns a RunState for the whole
 * run, FetchItem leaves its verdict in that state's failure and retry texts, and Run turns those
 * texts into a retry, a failure marker or success. Stop may come from another thread: it cancels
 * the handler and sets state 2, and a canceled run then deletes its job folder.
 */
#include "download/JobThread.h"

#include <mutex>

#include "download/CaBundle.h"
#include "download/DownloadSource.h"
#include "download/PrefetchDatabase.h"
#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "http/HttpErrors.h"
#include "http/URLMonRequestSender.h"
#include "platform/FileAccess.h"
#include "platform/FileErrors.h"
#include "platform/FileSystem.h"
#include "platform/SettingsStore.h"
#include "text/ShownText.h"
#include "signing/OpenSSLStartup.h"

namespace {

// A function-local static, so the lock exists before its first use from any thread; it guards the
// debug file and gKeptJobDebugPath.
CriticalSection& JobDebugFileLock() {
  static CriticalSection lock;
  return lock;
}

// OpenTruncate drops earlier contents, so the file ends up holding exactly these bytes.
void JobWriteWholeFile(const FileLocation& location, TextRange bytes) {
  FileWritingPath path(location, FileWritingPath::Way::OpenTruncate);
  FileWriter writer(path, 0);
  writer.Write(bytes);
  path.Close();
}

// Little-endian: 0x01020304 is stored as the bytes 04 03 02 01, the order JobGetUInt32 reads back.
void JobPutUInt32(char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t JobGetUInt32(const unsigned char* in) {
  return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
         (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

// Keeps at most cap bytes and silently drops the rest: with cap 16 and two 10-byte chunks, the
// first chunk is taken whole and only 6 bytes of the second.
class JobCollectReceiver : public DataReceiver {
 public:
  explicit JobCollectReceiver(std::size_t cap) : cap_(cap) {}
  void Begin() override {}
  void Receive(const char* begin, const char* end) override {
    // Cannot underflow, because Receive never lets bytes grow past cap_.
    const std::size_t room = cap_ - bytes.size();
    const std::size_t n = static_cast<std::size_t>(end - begin);
    bytes.append(begin, n < room ? n : room);
  }
  void End() override {}
  std::string bytes;

 private:
  std::size_t cap_;
};

// Minutes since the clock's epoch, cut to 32 bits; this is the time unit of the retry file.
std::uint32_t JobNowMinutes() { return static_cast<std::uint32_t>(CurrentTimeMicroseconds() / 60000000); }

}  // namespace

// Read's result is ignored here: a missing or short retry file gives tag 20 and zero counters.
DownloadJobState DownloadJobState::Load(const FileLocation& jobFolder) {
  DownloadJobState state;
  state.Init(jobFolder);
  state.Read();
  return state;
}

void DownloadJobState::Save(const FileLocation& jobFolder) const {
  char bytes[16];
  JobPutUInt32(bytes, tag);
  JobPutUInt32(bytes + 4, attempts);
  JobPutUInt32(bytes + 8, lastFailureMinutes);
  JobPutUInt32(bytes + 12, previousAttempts);
  JobWriteWholeFile(FileLocation::Join(jobFolder, LiteralRange("retry")), TextRange(bytes, bytes + 16));
}

// The delay starts at firstDelay and doubles once for each attempt after the first, stopping at
// maximumDelay: with 5, 60 and 4 attempts it goes 5, 10, 20, 40. The wait is over unless the last
// failure lies strictly within that many minutes on either side of now.
bool DownloadJobState::IsWaitOver(std::uint32_t firstDelay, std::uint32_t maximumDelay,
                                  std::uint32_t nowMinutes) const {
  std::uint32_t delay = firstDelay;
  for (std::uint32_t i = 1; i < attempts && delay < maximumDelay; ++i) delay *= 2;
  if (delay > maximumDelay) delay = maximumDelay;
  const std::uint32_t low = nowMinutes - delay;
  const std::uint32_t high = nowMinutes + delay;
  return !(low < lastFailureMinutes && lastFailureMinutes < high);
}

void DownloadJobState::Init(const FileLocation& jobFolder) { folder = jobFolder; }

// Any read error, or fewer than 16 bytes, resets every field to the defaults and returns false;
// bytes past the 16th are never collected.
bool DownloadJobState::Read() {
  try {
    JobCollectReceiver collect(16);
    ReadFileInto(FileLocation::Join(folder, LiteralRange("retry")), collect);
    if (collect.bytes.size() >= 16) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(collect.bytes.data());
      tag = JobGetUInt32(bytes);
      attempts = JobGetUInt32(bytes + 4);
      lastFailureMinutes = JobGetUInt32(bytes + 8);
      previousAttempts = JobGetUInt32(bytes + 12);
      return true;
    }
  } catch (...) {
  }
  tag = 20;
  attempts = 0;
  lastFailureMinutes = 0;
  previousAttempts = 0;
  return false;
}

// Stamps tag 20 before saving; a failed save is ignored and the file stays as it was.
void DownloadJobState::Write() {
  tag = 20;
  try {
    Save(folder);
  } catch (...) {
  }
}

// An unreadable or absent retry file means no recorded failure, so a retry may start at once.
// Otherwise intervalMinutes gets the same doubled, capped delay that IsWaitOver checks against.
// Read reloads every field from the file.
bool DownloadJobState::MayRetryNow(std::uint32_t baseMinutes, std::uint32_t capMinutes, std::uint32_t& intervalMinutes) {
  if (!Read()) return true;
  std::uint32_t interval = baseMinutes;
  for (std::uint32_t i = 1; i < attempts && interval < capMinutes; ++i) interval *= 2;
  if (interval > capMinutes) interval = capMinutes;
  intervalMinutes = interval;
  return IsWaitOver(baseMinutes, capMinutes, JobNowMinutes());
}

// Deletes the retry file, so the next MayRetryNow finds no history; errors are ignored.
void DownloadJobState::ClearDownloadWorkFile() {
  try {
    DeleteFileIfExists(FileLocation::Join(folder, LiteralRange("retry")));
  } catch (...) {
  }
}

// Must only be called while an exception is being handled, because it rethrows that exception to
// sort it by type. The outer catch turns a failure while building the text into an empty result,
// which keeps the function noexcept.
AutoUString<UTF8> DescribeDownloadException() noexcept {
  try {
    try {
      throw;
    } catch (const DebuggableException& error) {
      return AutoUString<UTF8>(error.Text());
    } catch (const std::exception& error) {
      return AutoUString<UTF8>(CStringRangeOrEmpty(error.what()));
    } catch (...) {
      return AutoUString<UTF8>(LiteralRange("No diagnostic message available"));
    }
  } catch (...) {
    return AutoUString<UTF8>();
  }
}

// The success marker is the file "0" holding the single byte "A".
void WriteSuccessMarker(const FileLocation& jobFolder) {
  JobWriteWholeFile(FileLocation::Join(jobFolder, LiteralRange("0")), LiteralRange("A"));
}

// Errors propagate from here; WriteFailedMarker is the variant that swallows them.
void WriteJobResultFile(const FileLocation& jobFolder, TextRange text) {
  FileWritingPath path(FileLocation::Join(jobFolder, LiteralRange("failed")), FileWritingPath::Way::OpenAlways);
  FileWriter writer(path);
  writer.Write(text);
  path.Close();
}

void WriteFailedMarker(const FileLocation& jobFolder, TextRange text) noexcept {
  try {
    WriteJobResultFile(jobFolder, text);
  } catch (...) {
  }
}

// Replaced on every retry, so only the newest failure text is kept.
void WriteLastFailure(const FileLocation& jobFolder, TextRange text) noexcept {
  try {
    JobWriteWholeFile(FileLocation::Join(jobFolder, LiteralRange("lastFailure")), text);
  } catch (...) {
  }
}

// Only stores its arguments; nothing starts until Run. limits_ are later packed into one 64-bit
// minimum-free value.
JobThread::JobThread(std::uint64_t id, const DownloadSpecList& items, const FileLocation& jobFolder,
                     const DownloadConfiguration& configuration, std::uint8_t retryBookkeeping,
                     std::uint8_t handlerOption, std::uint64_t byteBudget, std::uint32_t firstLimit,
                     std::uint32_t secondLimit, std::uint8_t flagByte, DownloadPlugin* plugin)
    : items_(items),
      configuration_(configuration),
      jobFolder_(jobFolder),
      id_(id),
      retryBookkeeping_(retryBookkeeping),
      handlerOption_(handlerOption),
      byteBudget_(byteBudget),
      limits_{firstLimit, secondLimit},
      flagByte_(flagByte),
      plugin_(plugin) {}

// Cancel only sets an atomic flag, so it may be called while the job thread is inside the handler.
// State 2 is what RemoveStoppedJobFolder checks when deciding to delete the folder.
void JobThread::Stop() noexcept {
  stopFlag_.RequestStop();
  handler_.Cancel();
  state_.store(2, std::memory_order_release);
}

// Does nothing when retryBookkeeping_ is 0. Once the limit is reached, the HTTP fallback can
// restart the count from zero. This happens at most once, because previousAttempts is then at
// least the limit. Otherwise the job is failed and the retry file is left unchanged.
void JobThread::Retry(TextRange failureText, bool serverBusy, TextRange url) {
  if (retryBookkeeping_ == 0) return;
  DownloadJobState state = DownloadJobState::Load(jobFolder_);
  const std::uint32_t limit = RetryLimit();
  if (state.attempts >= limit) {
    DownloadSource source(configuration_);
    if (HttpFallbackEnabled() && source.CanUseHTTP(url) && configuration_.alternateCount < limit &&
        state.previousAttempts < limit) {
      state.previousAttempts = state.attempts;
      state.attempts = 0;
    } else {
      AutoUString<UTF8> line(LiteralRange("Failing (action "));
      line.Append(jobFolder_.FileName());
      line.Append(LiteralRange(") after "));
      line.Append(FormatUnsigned32(state.attempts, 1).Range());
      line.Append(LiteralRange(" retries."));
      WriteResult(line.Range_());
      WriteFailedMarker(jobFolder_, failureText);
      return;
    }
  }
  WriteLastFailure(jobFolder_, failureText);
  // A busy server costs no attempt, but the time is still stamped, so the wait starts again from
  // now.
  if (!serverBusy) ++state.attempts;
  state.lastFailureMinutes = JobNowMinutes();
  try {
    state.Save(jobFolder_);
  } catch (...) {
    // A retry file that cannot be written stays as it was.
  }
}

namespace {

// The debug file setting a run keeps, under the debug file's lock; none outside such a run.
const FileLocation* gKeptJobDebugPath = nullptr;

}  // namespace

// Reads the setting before taking the lock, then publishes the copy's address for the object's
// lifetime. Nested scopes restore the previous pointer, so they must end in reverse order.
ScopedJobDebugPath::ScopedJobDebugPath() : kept_(JobThread::DebugOutPath()) {
  CriticalSectionGuard guard(JobDebugFileLock());
  previous_ = gKeptJobDebugPath;
  gKeptJobDebugPath = &kept_;
}

ScopedJobDebugPath::~ScopedJobDebugPath() {
  CriticalSectionGuard guard(JobDebugFileLock());
  gKeptJobDebugPath = previous_;
}

// An empty location when the setting is missing or empty; WriteResult then writes nothing.
FileLocation JobThread::DebugOutPath() {
  bool found = false;
  const AutoUString<UTF8> text = GetClientSettings().GetString(LiteralRange("_QXLClient_JobThread_DebugOutPath"), found);
  if (!found || text.IsEmpty()) return FileLocation();
  return FileLocation(text.Range_());
}

// The lock is held for the whole append, so lines from different threads do not interleave; every
// error is dropped.
void JobThread::WriteResult(TextRange text) {
  try {
    CriticalSectionGuard guard(JobDebugFileLock());
    const FileLocation target = gKeptJobDebugPath != nullptr ? *gKeptJobDebugPath : DebugOutPath();
    if (target.IsEmpty()) return;
    const auto stamp = FormatDateTime(DateTime::NowLocal());
    AutoUString<UTF8> line;
    // Through its NUL: GCC 12 at -O3 does not see that the stamp's length stays within its
    // capacity and warns (-Warray-bounds) about Append's copy reading past it, a false positive.
    line.Append(CStringRange(stamp.CStr()));
    line.Append(LiteralRange(" -- "));
    // The line may carry a server's words (a reason phrase): one entry, one line, shown clean.
    line.Append(ShownText(text));
    line.Append(LiteralRange("\r\n"));
    FileWritingPath path(target, FileWritingPath::Way::OpenAlways);
    FileWriter writer(path);
    writer.Write(line.Range_());
    path.Close();
  } catch (...) {
  }
}

namespace {

constexpr char kNoSourceConfiguration[] = "DownloadManager provided with no source configuration";

// The TLS material of relay connections: the job's own, always offered and used for relays.
DownloadTlsMaterial JobRelayMaterial(const DownloadTlsMaterial& material) {
  DownloadTlsMaterial relay = material;
  relay.options[DownloadTlsMaterial::kTlsForRelays] = 1;
  relay.options[DownloadTlsMaterial::kClientAuthRequired] = 1;
  relay.options[DownloadTlsMaterial::kClientAuthOffered] = 1;
  return relay;
}

// True when the location names an existing item.
bool JobFileExists(const FileLocation& location) {
  FileItem item;
  return item.Refresh(location);
}

// True when at least one entry in the folder matches the pattern.
bool JobFolderHasMatch(const FileLocation& folder, TextRange pattern) {
  FileLoop loop(folder, pattern);
  return loop.HasItem();
}

}  // namespace

// What one run keeps across its items: the two connection settings, the CA bundle file and the
// texts of the item being fetched.
struct JobThread::RunState {
  DownloadConnectionSettings direct;
  DownloadConnectionSettings relay;
  SharedTemporaryFile bundleFile;
  FileLocation sizeFile;
  bool bundleDecided = false;
  FileLocation bundle;
  AutoUString<UTF8> failureText;
  AutoUString<UTF8> retryText;
  AutoUString<UTF8> sourceError;
  bool busy = false;

  // Direct connections take the configured proxy, while relay settings keep their defaults but get
  // the relay TLS material. sizeFile is the job's "pending" file, which is handed to the handler
  // before each fetch.
  RunState(const DownloadConfiguration& c, const FileLocation& jobFolder)
      : direct(c.proxyUser.Range_(), c.proxyPassword.Range_(), c.proxyText3.Range_(), TextRange(), TextRange(),
               c.proxyHost.Range_(), c.proxyPort, c.connectionOption1 != 0, c.connectionOption2 != 0,
               static_cast<AddressFamilyPolicy>(c.connectionOption3), TextRange()),
        sizeFile(FileLocation::Join(jobFolder, LiteralRange("pending"))) {
    direct.tls = c.tlsMaterial;
    relay.tls = JobRelayMaterial(c.tlsMaterial);
  }
};

// Success deletes the retry file and clears both texts. A cancel is rethrown so Run can remove the
// job folder. A retryable failure sets only retryText; Run checks that text first, so the job is
// retried even though failureText still holds FetchItem's starting text.
void JobThread::FetchWithPlugin(RunState& run, DownloadSpec& item, TextRange relayUrl, TextRange fileName) {
  try {
    const DownloadPluginCall call{item,
                                  relayUrl,
                                  jobFolder_,
                                  fileName,
                                  state_,
                                  &JobThread::WriteResult,
                                  handlerOption_,
                                  byteBudget_,
                                  {limits_[0], limits_[1]}};
    plugin_->Download(call);
    DeleteFileIfExists(FileLocation::Join(jobFolder_, LiteralRange("retry")));
    run.failureText = AutoUString<UTF8>();
    run.retryText = AutoUString<UTF8>();
  } catch (const DownloadPluginCanceled&) {
    throw;
  } catch (const DownloadPluginRetryableFailure& failure) {
    run.retryText = AutoUString<UTF8>(failure.Text());
  } catch (const DownloadPluginFailure& failure) {
    run.failureText = AutoUString<UTF8>(failure.Text());
  } catch (const std::exception& failure) {
    run.failureText = AutoUString<UTF8>(CStringRangeOrEmpty(failure.what()));
  } catch (...) {
    run.failureText.Assign(LiteralRange("Unexpected plugin error"));
  }
}

// Returns false when PrepareResume finds the final file already present, and true after a complete
// body. Relays get size slot 0 and direct fetches get the item's ordinal. The last argument puts
// limits_[1] in the high half: limits 2 and 1 give (1 << 32) | 2 = 4294967298.
bool JobThread::FetchFromSource(RunState& run, DownloadSpec& item, TextRange url, bool relay, TextRange fileName) {
  if (relay) {
    handler_.Setup(item, url, jobFolder_, fileName, 0, 0, TextRange(), false, 0, 0, 0, handlerOption_ != 0,
                   byteBudget_, (static_cast<std::uint64_t>(limits_[1]) << 32) | limits_[0]);
  } else {
    // No throttling values are set process-wide in this system: they stay zero.
    handler_.Setup(item, url, jobFolder_, fileName, item.ordinal, 0, TextRange(), false, 0, 0, 0, handlerOption_ != 0,
                   byteBudget_, (static_cast<std::uint64_t>(limits_[1]) << 32) | limits_[0]);
  }
  if (!handler_.PrepareResume()) return false;
  handler_.SetSizeFilePath(run.sizeFile);
  DownloadSource source(configuration_);
  const bool canUseHttp = source.CanUseHTTP(item.url.Range_());
  httpAllowed_ = canUseHttp ? 1 : 0;

  AutoUString<UTF8> line(LiteralRange("Download debug Http request for "));
  line.Append(url);
  if (canUseHttp && !relay) {
    line.Append(LiteralRange(" (direct download)"));
    // The CA bundle is decided once per run, on the first direct HTTP fetch; later fetches reuse
    // run.bundle.
    if (!run.bundleDecided) {
      run.bundleDecided = true;
      if (configuration_.untrustedDownloads != 0) {
        WriteResult(LiteralRange("Download from untrusted sites enabled"));
      } else {
        run.bundle = BuildCaBundle(configuration_, run.bundleFile.Location());
        WriteResult(Format1("caCert path: {path}", run.bundle.Range()).Range_());
      }
    }
    // The socket layer hands the path to the TLS library as it stands: give it the system's form.
    const std::string bundlePath = run.bundle.IsEmpty() ? std::string() : SystemPathOf(run.bundle);
    SetDownloadCACertificate(ViewRange(bundlePath), configuration_.untrustedDownloads != 0);
  }
  WriteResult(line.Range_());

  if (UseURLMonForDownloads()) {
    SendUrlMonRequestForJob(handler_);
  } else {
    FetchWithSocketClient(handler_, relay ? run.relay : run.direct, DownloadTimeoutMicroseconds(),
                          relay ? false : canUseHttp);
  }
  // A body that ended without the handler's size and digest check is treated as a failure, which
  // the caller's catch classifies.
  if (!handler_.IsComplete()) throw HttpRestartableBadContent();
  return true;
}

// The result is left only in run's texts: both empty means the item is fetched or was already on
// disk.
void JobThread::FetchItem(RunState& run, std::uint32_t index) {
  DownloadSpec& item = items_.At(index);
  run.failureText.Assign(CStringRange(kNoSourceConfiguration));
  run.retryText = AutoUString<UTF8>();
  run.sourceError = AutoUString<UTF8>();
  run.busy = false;

  const AutoUString<UTF8> fileName = item.CacheBaseName();
  FileLocation target;
  try {
    target = item.WorkFileIn(jobFolder_);
  } catch (const DebuggableException& error) {
    // A digest from content that is no file name: this item fails rather than the whole thread.
    run.failureText = AutoUString<UTF8>(error.Text());
    return;
  }
  // A work file or matching cache file already in the folder means the item needs no fetch.
  if (JobFileExists(target) || JobFolderHasMatch(jobFolder_, item.CacheFilePattern().Range_())) {
    run.failureText = AutoUString<UTF8>();
    return;
  }

  DownloadSource source(configuration_);
  AutoUString<UTF8> relayUrl;
  if (plugin_ != nullptr && plugin_->ClaimsUrl(item.url.Range_()) && !configuration_.peerObject &&
      source.RelayHashURL(relayUrl, item.hashValue.Range_(), item.hashAlgorithm.Range_())) {
    FetchWithPlugin(run, item, relayUrl.Range_(), fileName.Range_());
    return;
  }

  // Tries URLs until one succeeds or NextURL gives up; giving up keeps the last attempt's texts,
  // and NextURL may fill run.sourceError.
  source.Reset();
  for (;;) {
    AutoUString<UTF8> url;
    AutoUString<UTF8> relayRecord;
    std::uint64_t relaySourceId = 0;
    bool fromPeer = false;
    if (!source.NextURL(url, relayRecord, relaySourceId, item.byOrdinal != 0, fileName.Range_(), item.url.Range_(),
                        item.hashValue.Range_(), item.hashAlgorithm.Range_(), fromPeer, run.sourceError)) {
      return;
    }
    // Every URL the policy gives besides the item's own is a relay's.
    const bool relay = fromPeer || url.View() != item.url.View();
    // Every failure goes to the next URL; a busy server is remembered only for relays.
    bool fetched = false;
    try {
      fetched = FetchFromSource(run, item, url.Range_(), relay, fileName.Range_());
    } catch (...) {
      // A cancel or kill of the handler goes on to the run (ClassifyCurrentHttpFailure raises it).
      ClassifyCurrentHttpFailure(run.retryText, run.failureText);
      if (relay) {
        if (run.retryText.View() == "HttpRestartableServerBusy") {
          run.busy = true;
        } else if (configuration_.peerObject) {
          configuration_.peerObject->RelayFetchFailed(url.Range_(), item.sizeText.Range_());
        }
      }
      continue;
    }
    if (!fetched) {
      // The file became complete meanwhile: the item is done, with nothing fetched to account for.
      run.failureText = AutoUString<UTF8>();
      run.retryText = AutoUString<UTF8>();
      return;
    }
    // Subtracts the bytes fetched this time: with a budget of 1000, start 200 and received 700,
    // the new budget is 1000 + 200 - 700 = 500.
    byteBudget_ = byteBudget_ + handler_.StartSize() - handler_.ReceivedSize();
    const DownloadPeerSettings peer = configuration_.PeerSettings();
    // The download is recorded for peers only when two peer flags are set and the item carries a
    // hash value.
    if (peer.flags[0] != 0 && peer.flags[3] != 0 && !item.hashValue.IsEmpty()) {
      const TextRange subnet = relayRecord.Range_();
      RecordPeerDownload(id_, peer, item, url.Range_(), relaySourceId, relayRecord.IsEmpty() ? nullptr : &subnet,
                         !relay);
    }
    DeleteFileIfExists(FileLocation::Join(jobFolder_, LiteralRange("retry")));
    run.failureText = AutoUString<UTF8>();
    run.retryText = AutoUString<UTF8>();
    return;
  }
}

// Acts only after a cancel or Stop. It closes the handler's files first, so the folder tree can be
// deleted.
void JobThread::RemoveStoppedJobFolder() noexcept {
  if (!handler_.IsCancelled() && state_.load(std::memory_order_acquire) != 2) return;
  try {
    handler_.Files().Close();
  } catch (...) {
  }
  try {
    const FileLocation data = DownloadStorageLocation();
    // Only a folder strictly inside the client data folder goes, never the data folder itself.
    if (IsLocationUnder(data, jobFolder_) && !IsLocationUnder(jobFolder_, data)) DeleteDirectoryTreeIfExists(jobFolder_);
  } catch (...) {
  }
}

// Items are fetched in order, and the first item left with a retry or failure text ends the loop.
void JobThread::Run() {
  // Gone before the job counts as finished, so no idle worker holds any of it.
  const ScopedThreadOpenSSLState openSSLState;
  std::unique_ptr<RunState> run;
  try {
    run = std::make_unique<RunState>(configuration_, jobFolder_);
    const std::uint32_t count = items_.Count();
    std::uint32_t index = 0;
    bool leftWithText = false;
    for (; index < count; ++index) {
      const DownloadSpec& item = items_.At(index);
      if (item.pending == 0 || item.excluded != 0) continue;
      FetchItem(*run, index);
      if (!run->retryText.IsEmpty() || !run->failureText.IsEmpty()) {
        leftWithText = true;
        break;
      }
      // No pending item after this one means the job is complete, so the success marker is written
      // now.
      if (!items_.FindNextPending(index + 1)) {
        try {
          DeleteFileIfExists(FileLocation::Join(jobFolder_, LiteralRange("retry")));
          WriteSuccessMarker(jobFolder_);
          done_.store(true, std::memory_order_release);
        } catch (...) {
          WriteFailedMarker(jobFolder_, LiteralRange("Unable to write success file."));
        }
      }
    }
    // After the break, index still names the item that failed, which is the item whose URL Retry
    // checks.
    if (leftWithText) {
      const AutoUString<UTF8> name(jobFolder_.FileName());
      if (!run->retryText.IsEmpty()) {
        WriteResult(Format2("Retrying (action {name}): {msg}", name.Range_(), run->retryText.Range_()).Range_());
        Retry(run->retryText.Range_(), run->busy, items_.At(index).url.Range_());
      } else {
        // The log prefers the source's error, but the failed marker always gets failureText.
        const AutoUString<UTF8>& message = run->sourceError.IsEmpty() ? run->failureText : run->sourceError;
        WriteResult(Format2("Failure (action {name}): {msg}", name.Range_(), message.Range_()).Range_());
        WriteFailedMarker(jobFolder_, run->failureText.Range_());
      }
    }
  } catch (const HttpHandlerKilled&) {
    WriteResult(LiteralRange("HttpHandlerKilled"));
    RemoveStoppedJobFolder();
  } catch (const HttpHandlerCANCEL&) {
    WriteResult(Format1("Canceled on progress download (Action {id}): HttpHandlerCANCEL", FormatUnsigned64(id_, 1).Range())
                    .Range_());
    RemoveStoppedJobFolder();
  } catch (const DownloadPluginCanceled&) {
    WriteResult(LiteralRange("ClientDownloadPluginCanceled"));
    RemoveStoppedJobFolder();
  } catch (const FileIOError&) {
    try {
      handler_.Files().Close();
    } catch (...) {
    }
    WriteFailedMarker(jobFolder_, FileErrorClassName());
    RemoveStoppedJobFolder();
  } catch (...) {
    // Any other failure ends the thread, whose start routine marks the job failed; the handler's
    // files and the run's settings are released on the way out.
    try {
      handler_.Files().Close();
    } catch (...) {
    }
    throw;
  }
  // On a normal exit the handler's work files are closed, keeping them on disk for a later resume.
  try {
    handler_.Files().Close();
  } catch (...) {
  }
}
