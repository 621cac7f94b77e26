/*
 * Supplies the shared test helpers: a folder of generated certificates made once per process and
 * removed at exit, and RecordedLog, which starts the process-wide log manager and registers itself
 * as a writer for its lifetime. Lines flushes the manager before copying, so callers see every
 * line logged so far.
 */
#include "HttpTestSupport.h"

#include <cstdlib>
#include <filesystem>

#include "platform/Logging.h"
#include "support/TestHttpServer.h"

const std::string& TestCertificateFolder() {
  // The initializer of a function-local static runs on the first call only, and later calls return
  // the same path. mkdtemp replaces the XXXXXX in place, so pattern holds the created name
  // afterwards.
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-certs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no certificate folder");
    MakeTestCertificates(pattern);
    // Removed when the test program ends.
    static struct Remover {
      std::string path;
      ~Remover() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    } remover{pattern};
    return pattern;
  }();
  return folder;
}

RecordedLog::RecordedLog() {
  GetLogManager().Start();
  GetLogManager().AddWriter(this);
}

RecordedLog::~RecordedLog() {
  GetLogManager().RemoveWriter(this);
  GetLogManager().Stop();
}

// The comparison ignores ASCII case, so "DEBUG" is taken as well.
bool RecordedLog::TakesLevel(TextRange level) {
  return EqualsIgnoreCaseAscii(level, LiteralRange("debug")) || EqualsIgnoreCaseAscii(level, LiteralRange("critical"));
}

AutoUString<UTF8> RecordedLog::FormatLine(TextRange level, TextRange text) {
  AutoUString<UTF8> line(level);
  line.Append(LiteralRange(":"));
  line.Append(text);
  return line;
}

void RecordedLog::WriteBatch(const std::vector<AutoUString<UTF8>>& lines) {
  std::lock_guard guard(lock_);
  for (const auto& line : lines) lines_.push_back(line.Str());
}

// The flush hands pending lines to WriteBatch first; the lock keeps the copy from interleaving
// with WriteBatch appending to lines_.
std::vector<std::string> RecordedLog::Lines() {
  GetLogManager().Flush();
  std::lock_guard guard(lock_);
  return lines_;
}

std::string RecordedLog::Joined() {
  std::string all;
  for (const std::string& line : Lines()) all += line + "\n";
  return all;
}
