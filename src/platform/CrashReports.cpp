#include "platform/CrashReports.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <string>

#include "foundation/Exception.h"
#include "platform/RegistryAccess.h"
#include "platform/SysCalls.h"
#include "text/TextFiles.h"
#include "text/Transcoders.h"

namespace {

constexpr char kCrashMorvexKey[] = "Software\\Morvex";
constexpr char16_t kCrashMinidumpsKey[] = u"Software\\Morvex\\Minidumps";
constexpr std::size_t kCrashPathLimit = 259;
constexpr int kCrashBacktraceDepth = 64;

std::atomic<bool> crashReportBusy{false};
std::atomic<int> crashReportRootOverride{-1};  // -1 the real answer, 0 not root, 1 root

bool CrashRunsAsRoot() {
  const int forced = crashReportRootOverride.load();
  return forced >= 0 ? forced == 1 : ::geteuid() == 0;
}

// Makes the folder and any missing parents, readable by the owner only: reports may name paths and
// messages that are nobody else's business.
bool CrashMakeFolders(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (SysCalls().mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return SysCalls().stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CrashStateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return state;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state";
  return std::string();
}

void CrashDescribe(const std::exception_ptr& exception, std::string& type, std::string& message) {
  try {
    std::rethrow_exception(exception);
  } catch (const DebuggableException& e) {
    type = e.TypeNameText();
    message = std::string(e.Text().View());
  } catch (const std::exception& e) {
    type = ExceptionTypeNameText(typeid(e));
    message = e.what();
  } catch (...) {
    const std::type_info* thrown = abi::__cxa_current_exception_type();
    type = thrown != nullptr ? ExceptionTypeNameText(*thrown) : "unknown";
  }
}

std::string CrashRemoveExtension(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

// The index of this report, stepping the stored index on modulo the limit; 0 when the key cannot
// be opened or made.
std::uint32_t CrashNextIndex(const std::string& programName, std::uint32_t limit) {
  RegistryKey key;
  const AutoUString<UTF16> keyPath(TextRange16(kCrashMinidumpsKey, std::size(kCrashMinidumpsKey) - 1));
  if (TryCreateRegistryKey(HiveCurrentUser(), keyPath.Range_(), key) != 0) return 0;
  const AutoUString<UTF16> valueName = TranscodeU8ToU16(StringRange(programName));
  std::uint32_t index = 0;
  try {
    std::uint32_t stored = 0;
    const RegistryValueInfo info = QueryRegistryValue(key.Get(), valueName.Range_(), &stored, sizeof stored);
    if (info.type == Registry::kDword && info.size == sizeof stored) index = stored;
  } catch (...) {
  }
  // With no limit (0 read as the largest number) the index only grows.
  const std::uint32_t next = static_cast<std::uint32_t>((static_cast<std::uint64_t>(index) + 1) % limit);
  try {
    SetRegistryValue(key.Get(), valueName.Range_(), Registry::kDword, &next, sizeof next);
  } catch (...) {
  }
  return index;
}

void CrashWriteReport(const std::exception_ptr& exception, std::uint32_t dumpType) {
  std::string base = SystemPathOf(CrashReportBasePath(CrashRunsAsRoot()));
  if (base.empty()) return;
  const std::size_t slash = base.rfind('/');
  const std::string programName = base.substr(slash == std::string::npos ? 0 : slash + 1);

  std::uint32_t limit = 5;
  if (ReadRegDword(HiveLocalMachine(), CStringRange(kCrashMorvexKey), LiteralRange("MaxDumpFiles"), limit) &&
      limit == 0)
    limit = 0xFFFFFFFFu;
  if (limit != 1) {
    const std::uint32_t index = CrashNextIndex(programName, limit);
    base = CrashRemoveExtension(base) + "_" + std::to_string(index);
    if (base.size() > kCrashPathLimit) return;
  }
  const std::string path = CrashRemoveExtension(base) + ".dmp";
  if (path.size() > kCrashPathLimit) return;

  std::string type, message;
  CrashDescribe(exception, type, message);
  char when[64] = "unknown";
  const std::time_t now = std::time(nullptr);
  struct tm utc {};
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);

  std::string report = "Crash report of " + programName + "\n";
  report += std::string("Time: ") + when + "\n";
  report += "Process: " + std::to_string(::getpid()) + "\n";
  report += "Report type: " + std::to_string(dumpType) + "\n";
  report += "Exception: " + type + "\n";
  if (!message.empty()) report += "Message: " + message + "\n";
  report += "Backtrace of the catch site:\n";
  void* frames[kCrashBacktraceDepth];
  const int depth = ::backtrace(frames, kCrashBacktraceDepth);
  if (char** const symbols = ::backtrace_symbols(frames, depth)) {
    for (int i = 0; i < depth; ++i) report.append(symbols[i]).append("\n");
    std::free(symbols);
  }
  // Written whole under a name only this process uses and renamed into place: whatever the report's
  // name held (a link, a second name of another file, a pipe) is replaced, never written through.
  // A report that cannot be written leaves nothing behind.
  ReplaceFileBytes(StringRange(report), FileLocation(std::string_view(path)));
}

}  // namespace

bool ShouldWriteDump(const std::exception_ptr& exception) {
  if (!exception) return false;
  try {
    std::rethrow_exception(exception);
  } catch (const NonDumpableException&) {
    return false;
  } catch (const CopiedStdException&) {
    // A standard-library exception carried over from the worker thread: as unexpected as it was
    // there.
    return true;
  } catch (const ExceptionCannotBeCopied&) {
    return true;
  } catch (const DebuggableException&) {
    // The program's own failure kinds are the errors it names and reports with its own message (a
    // missing request, a server it cannot reach, sites that failed); a report would tell nothing
    // more and only pile up beside the program.
    return false;
  } catch (...) {
    return true;
  }
}

bool MiniDumpsEnabled() {
  std::uint32_t enabled = 1;
  if (!ReadRegDword(HiveLocalMachine(), CStringRange(kCrashMorvexKey), LiteralRange("WriteMiniDumps"), enabled))
    return true;
  return enabled != 0;
}

int WriteMiniDumpForException(const std::exception_ptr& exception) {
  try {
    if (!ShouldWriteDump(exception) || !MiniDumpsEnabled()) return 0;
    std::uint32_t dumpType = 0;
    if (!ReadRegDword(HiveCurrentUser(), CStringRange(kCrashMorvexKey), LiteralRange("MINIDUMP_TYPE"), dumpType))
      dumpType = 0;
    return WriteMiniDump(exception, dumpType);
  } catch (...) {
    return 0;
  }
}

int WriteMiniDump(const std::exception_ptr& exception, std::uint32_t dumpType) {
  try {
    if (!ShouldWriteDump(exception) || !MiniDumpsEnabled()) return 0;
    bool expected = false;
    if (!crashReportBusy.compare_exchange_strong(expected, true)) return 0;
    struct BusyRelease {
      ~BusyRelease() { crashReportBusy.store(false); }
    } release;
    CrashWriteReport(exception, dumpType);
  } catch (...) {
  }
  return 0;
}

FileLocation CrashReportBasePath(bool runsAsRoot) {
  try {
    const FileLocation program = ProgramFile();
    if (runsAsRoot || program.IsEmpty()) return program;
    const std::string programPath = SystemPathOf(program);
    const std::size_t slash = programPath.rfind('/');
    if (slash == std::string::npos) return FileLocation();
    const std::string state = CrashStateFolder();
    if (state.empty()) return FileLocation();
    const std::string folder = state + "/Morvex";
    if (!CrashMakeFolders(folder)) return FileLocation();
    return FileLocation(std::string_view(folder + programPath.substr(slash)));
  } catch (...) {
    return FileLocation();
  }
}

void SetCrashReportRootForTests(std::optional<bool> runsAsRoot) {
  crashReportRootOverride.store(runsAsRoot ? (*runsAsRoot ? 1 : 0) : -1);
}
