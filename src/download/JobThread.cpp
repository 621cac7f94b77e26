#include "download/JobThread.h"

#include <mutex>

#include "download/DownloadSource.h"
#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/FileAccess.h"
#include "platform/FileSystem.h"
#include "platform/SettingsStore.h"

namespace {

CriticalSection& JobDebugFileLock() {
  static CriticalSection lock;
  return lock;
}

void JobWriteWholeFile(const FileLocation& location, TextRange bytes) {
  FileWritingPath path(location, FileWritingPath::Way::OpenTruncate);
  FileWriter writer(path, 0);
  writer.Write(bytes);
  path.Close();
}

void JobPutUInt32(char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t JobGetUInt32(const unsigned char* in) {
  return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
         (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

class JobCollectReceiver : public DataReceiver {
 public:
  explicit JobCollectReceiver(std::size_t cap) : cap_(cap) {}
  void Begin() override {}
  void Receive(const char* begin, const char* end) override {
    const std::size_t room = cap_ - bytes.size();
    const std::size_t n = static_cast<std::size_t>(end - begin);
    bytes.append(begin, n < room ? n : room);
  }
  void End() override {}
  std::string bytes;

 private:
  std::size_t cap_;
};

std::uint32_t JobNowMinutes() { return static_cast<std::uint32_t>(CurrentTimeMicroseconds() / 60000000); }

}  // namespace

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

void DownloadJobState::Write() {
  tag = 20;
  try {
    Save(folder);
  } catch (...) {
  }
}

bool DownloadJobState::MayRetryNow(std::uint32_t baseMinutes, std::uint32_t capMinutes, std::uint32_t& intervalMinutes) {
  if (!Read()) return true;
  std::uint32_t interval = baseMinutes;
  for (std::uint32_t i = 1; i < attempts && interval < capMinutes; ++i) interval *= 2;
  if (interval > capMinutes) interval = capMinutes;
  intervalMinutes = interval;
  return IsWaitOver(baseMinutes, capMinutes, JobNowMinutes());
}

void DownloadJobState::ClearDownloadWorkFile() {
  try {
    DeleteFileIfExists(FileLocation::Join(folder, LiteralRange("retry")));
  } catch (...) {
  }
}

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

void WriteSuccessMarker(const FileLocation& jobFolder) {
  JobWriteWholeFile(FileLocation::Join(jobFolder, LiteralRange("0")), LiteralRange("A"));
}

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

void WriteLastFailure(const FileLocation& jobFolder, TextRange text) noexcept {
  try {
    JobWriteWholeFile(FileLocation::Join(jobFolder, LiteralRange("lastFailure")), text);
  } catch (...) {
  }
}

JobThread::JobThread(std::uint64_t id, const DownloadSpecList& items, const FileLocation& jobFolder,
                     const DownloadConfiguration& configuration, std::uint8_t retryBookkeeping,
                     std::uint8_t handlerOption, std::uint64_t byteBudget, std::uint32_t firstLimit,
                     std::uint32_t secondLimit, std::uint8_t flagByte)
    : items_(items),
      configuration_(configuration),
      jobFolder_(jobFolder),
      id_(id),
      retryBookkeeping_(retryBookkeeping),
      handlerOption_(handlerOption),
      byteBudget_(byteBudget),
      limits_{firstLimit, secondLimit},
      flagByte_(flagByte) {}

void JobThread::Stop() noexcept {
  stopFlag_.RequestStop();
  state_.store(2, std::memory_order_release);
}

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
  if (!serverBusy) ++state.attempts;
  state.lastFailureMinutes = JobNowMinutes();
  try {
    state.Save(jobFolder_);
  } catch (...) {
    // A retry file that cannot be written stays as it was.
  }
}

FileLocation JobThread::DebugOutPath() {
  bool found = false;
  const AutoUString<UTF8> text = GetClientSettings().GetString(LiteralRange("_QXLClient_JobThread_DebugOutPath"), found);
  if (!found || text.IsEmpty()) return FileLocation();
  return FileLocation(text.Range_());
}

void JobThread::WriteResult(TextRange text) {
  try {
    CriticalSectionGuard guard(JobDebugFileLock());
    const FileLocation target = DebugOutPath();
    if (target.IsEmpty()) return;
    const auto stamp = FormatDateTime(DateTime::NowLocal());
    AutoUString<UTF8> line;
    line.Append(stamp.Range());
    line.Append(LiteralRange(" -- "));
    line.Append(text);
    line.Append(LiteralRange("\r\n"));
    FileWritingPath path(target, FileWritingPath::Way::OpenAlways);
    FileWriter writer(path);
    writer.Write(line.Range_());
    path.Close();
  } catch (...) {
  }
}
