#include "platform/LogWriters.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "foundation/DateTime.h"
#include "foundation/Format.h"
#include "platform/FileErrors.h"
#include "platform/FileSystem.h"
#include "platform/SysCalls.h"
#include "text/ShownText.h"

namespace {

// The components in which an event can arise; index 7 has no name.
constexpr std::array<const char*, 9> kLogEventSources = {
    "TOOL", "GATHER", "DOWNLOAD", "DATABASE", "SIGNING", "NETWORK", "SETTINGS", nullptr, "ARCHIVE"};
constexpr std::array<const char*, 15> kLogObjectKinds = {
    "ACTION", "AUTHZ", "COMPUTER", "ROLE", "SITE", "USER", "SETTING", "DATABASE",
    "TOVREL", "TASK", "ANALYSIS", "BASELINE", "COMPUTERGROUP", "TOVRELSTREAM", "TOKEN"};
constexpr std::array<const char*, 6> kLogVerbs = {"LOGIN", "LOGOUT", "CREATE", "DELETE", "UPDATE", "SEARCH"};

template <std::size_t N>
TextRange LogTableEntry(const std::array<const char*, N>& table, std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= N || !table[static_cast<std::size_t>(index)]) return TextRange();
  return CStringRange(table[static_cast<std::size_t>(index)]);
}

TextRange LogPriorityText(std::int32_t priority) {
  switch (priority) {
    case 0:
      return LiteralRange("EMERG");
    case 1:
      return LiteralRange("ERROR");
    case 3:
      return LiteralRange("WARN");
    default:
      return LiteralRange("INFO");
  }
}

// The event form's field separator inside a field.
AutoUString<UTF8> EscapeLogPipes(TextRange text) {
  AutoUString<UTF8> out;
  out.Reserve(text.size());
  const char* run = text.begin();
  for (const char* p = text.begin(); p < text.end(); ++p) {
    if (*p != '|') continue;
    out.Append(TextRange(run, p));
    out.Append(LiteralRange("%7C"));
    run = p + 1;
  }
  out.Append(TextRange(run, text.end()));
  return out;
}

// An IPv4 address carried in IPv6 form is shown as the IPv4 address it holds.
IPAddress UnmapIPv4(const IPAddress& address) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!address.isV6 || std::memcmp(address.address, kMappedPrefix, sizeof kMappedPrefix) != 0) return address;
  IPAddress plain = address;
  plain.isV6 = 0;
  std::memset(plain.address, 0, 12);
  plain.scope[0] = '\0';
  return plain;
}

constexpr std::size_t kLogWriteChunk = 64 * 1024;
// The file of a log is never reached through a symbolic link, and only a regular file is written.
constexpr std::uint32_t kLogStoppedOnSymbolicLink = 681;
constexpr std::uint32_t kLogNotAFile = 50;

// Owns a descriptor of the log file for one batch.
class LogFileDescriptor {
 public:
  explicit LogFileDescriptor(int fd) : fd_(fd) {}
  LogFileDescriptor(const LogFileDescriptor&) = delete;
  LogFileDescriptor& operator=(const LogFileDescriptor&) = delete;
  ~LogFileDescriptor() {
    if (fd_ >= 0) SysCalls().close(fd_);
  }
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void WriteLogBytes(const FileLocation& path, int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // With O_APPEND every write lands at the file's end, whatever the offset says; a whole write
    // is appended in one piece, so lines of other processes never land inside it.
    const ssize_t written = RetryOnEintr([&] { return SysCalls().pwrite(fd, data, size, 0); });
    if (written < 0) {
      const std::uint32_t code = LastFileErrorCode(FileCallContext::Write, nullptr);
      MapWriteError(path, code);
      throw FileIOError(path, code);
    }
    if (written == 0) {
      MapWriteError(path, 112);
      throw DiskFullError(path, 112);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace

AutoUString<UTF8> EscapeLogControls(TextRange text) { return ShownText(text); }

AutoUString<UTF8> LogWriter::FormatEvent(TextRange, const LogEventFields&, TextRange) {
  return AutoUString<UTF8>(LiteralRange("Not implemented ... "));
}

AutoUString<UTF8> LogWriter::FormatText(TextRange level, TextRange text) { return FormatLine(level, text); }

void LogWriter::WriteNow(TextRange) {}

bool LogWriter::IsImmediate() { return false; }

AutoUString<UTF8> LogTimeText(std::int64_t microseconds) {
  const std::int64_t seconds = microseconds / 1000000 * 1000000;
  const ConstData<31> text = FormatDateTimeFromParts(seconds, GetLocalZoneOffset());
  return AutoUString<UTF8>(text.Range());
}

FileLogWriter::FileLogWriter(const FileLocation& path) : path_(path), clock_(&CurrentTimeMicroseconds) {
  try {
    CreateDirectoryAt(path_.Parent());
  } catch (...) {
    // Already there, or its own parent missing: the first batch reports what matters.
  }
}

void FileLogWriter::EnableLevel(TextRange level) {
  std::lock_guard guard(levelsLock_);
  levels_.emplace(level.begin(), level.end());
}

bool FileLogWriter::TakesLevel(TextRange level) {
  std::lock_guard guard(levelsLock_);
  return levels_.count(std::string(level.begin(), level.end())) != 0;
}

AutoUString<UTF8> FileLogWriter::TimeText() {
  const std::int64_t now = clock_();
  const std::int64_t second = now / 1000000;
  std::lock_guard guard(timeLock_);
  if (second != timeSecond_ || timeText_.IsEmpty()) {
    timeText_ = LogTimeText(now);
    timeSecond_ = second;
  }
  return timeText_;
}

AutoUString<UTF8> FileLogWriter::FormatLine(TextRange, TextRange text) {
  const AutoUString<UTF8> time = TimeText();
  return Format3("{t} -- {m}{e}", time.Range_(), EscapeLogControls(text).Range_(), LiteralRange("\r\n"));
}

AutoUString<UTF8> FileLogWriter::FormatEvent(TextRange, const LogEventFields& fields, TextRange text) {
  const AutoUString<UTF8> time = TimeText();
  const AutoUString<UTF8> user = EscapeLogPipes(EscapeLogControls(fields.user.Range_()).Range_());
  const AutoUString<UTF8> message = EscapeLogPipes(EscapeLogControls(text).Range_());
  ConstData<60> ip;
  if (fields.peerAddress) ip = IPAddressToText(UnmapIPv4(*fields.peerAddress), false, 2, 0, false, 0);
  const TextRange values[] = {
      fields.version == 0 ? LiteralRange("1") : TextRange(),
      time.Range_(),
      LogPriorityText(fields.priority),
      user.Range_(),
      LogTableEntry(kLogEventSources, fields.source),
      LogTableEntry(kLogObjectKinds, fields.objectKind),
      LogTableEntry(kLogVerbs, fields.verb),
      ip.Range(),
  };
  // Five values at most go through one format call; the event form takes ten, so it is built as
  // the format text would lay it out.
  AutoUString<UTF8> line;
  for (const TextRange& value : values) {
    line.Append(value);
    line.Append(LiteralRange("|"));
  }
  line.Append(message.Range_());
  line.Append(LiteralRange("\r\n"));
  return line;
}

void FileLogWriter::WriteBatch(const std::vector<AutoUString<UTF8>>& lines) {
  const std::string systemPath = SystemPathOf(path_);
  // Not through a symbolic link (a prepared folder must not turn a run as root into a write to any
  // file), non-blocking so that a pipe cannot hang the open, and a regular file only.
  LogFileDescriptor file(RetryOnEintr([&] {
    return SysCalls().open(systemPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                           0666);
  }));
  if (file.Get() < 0) {
    if (errno == ELOOP) throw FileIOError(path_, kLogStoppedOnSymbolicLink);
    const std::uint32_t code = LastFileErrorCode(FileCallContext::Plain, systemPath.c_str());
    MapOpenError(path_, code);
    throw FileIOError(path_, code);
  }
  struct stat st;
  if (SysCalls().fstat(file.Get(), &st) != 0) {
    const std::uint32_t code = LastFileErrorCode(FileCallContext::Plain, systemPath.c_str());
    MapOpenError(path_, code);
    throw FileIOError(path_, code);
  }
  if (!S_ISREG(st.st_mode)) throw FileIOError(path_, kLogNotAFile);
  // Whole lines are gathered into large writes: one system call per line would cost more than the
  // formatting of the line.
  std::string chunk;
  chunk.reserve(kLogWriteChunk);
  for (const AutoUString<UTF8>& line : lines) {
    if (!chunk.empty() && chunk.size() + line.Length() > kLogWriteChunk) {
      WriteLogBytes(path_, file.Get(), chunk.data(), chunk.size());
      chunk.clear();
    }
    chunk.append(line.View());
  }
  if (!chunk.empty()) WriteLogBytes(path_, file.Get(), chunk.data(), chunk.size());
  if (SysCalls().close(file.Release()) != 0) {
    const std::uint32_t code = LastFileErrorCode(FileCallContext::Write, nullptr);
    MapFlushError(path_, code);
    throw FileIOError(path_, code);
  }
}

void RemoveOldFiles(const FileLocation& folder, TextRange pattern, std::int32_t days) {
  if (days <= 0) return;
  const std::int64_t threshold = CurrentTimeMicroseconds() - static_cast<std::int64_t>(days) * 86400000000ll;
  std::vector<FileLocation> expired;
  for (FileLoop loop(folder, pattern); loop.HasItem(); loop.Next()) {
    const FileItem item = loop.Current();
    if (item.FindData().attributes & kFileAttributeDirectory) continue;
    if (item.WriteTime() < threshold) expired.push_back(item.Location());
  }
  // Deleted after the listing, so the enumeration never runs over a changing folder.
  for (const FileLocation& location : expired) DeleteFileAt(location);
}

AutoUString<UTF8> LogFileStem(TextRange logName) {
  const char* start = logName.begin();
  for (const char* p = logName.begin(); p < logName.end(); ++p)
    if (*p == '/' || *p == '\\') start = p + 1;
  AutoUString<UTF8> stem = Stem(TextRange(start, logName.end()));
  if (stem.IsEmpty()) stem.Assign(LiteralRange("Ostrel"));
  return stem;
}

void RemoveOldLogFiles(const FileLocation& folder, TextRange logName, std::int32_t days) {
  AutoUString<UTF8> pattern = LogFileStem(logName);
  pattern.Append(LiteralRange("_*.log"));
  RemoveOldFiles(folder, pattern.Range_(), days);
}
