// Action-script parsing and prefetch-line scanning.
#include <benchmark/benchmark.h>

#include <boost/regex.hpp>
#include <string>
#include <vector>

#include "content/DownloadCommands.h"
#include "content/PrefetchLines.h"
#include "download/DownloadItem.h"

namespace {

// A 40-digit hex text, the printed length of a SHA-1 digest, spliced into the actions so that
// their hash fields have the expected form.
const std::string kSha1 = "0123456789abcdef0123456789abcdef01234567";
// 64 hex digits, the printed length of a SHA-256 digest, used by the prefetch shapes that carry a
// sha256 field.
const std::string kSha256 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Real-shaped actions in rotation: a download with "continue if", prefetch commands, a prefetch
// block, conditional blocks with a createfile body.
std::vector<std::string> MakeActions(std::size_t count) {
  const std::string shapes[] = {
      "// Patch installer\r\ndownload as patch.exe http://software.example.invalid/updates/patch-1.2.exe\r\n"
      "continue if {(size of it = 1048576 AND sha1 of it = \"" + kSha1 +
          "\") of file \"patch.exe\" of folder \"__Download\"}\r\nwait __Download\\patch.exe /quiet /norestart\r\n"
          "action requires restart\r\n",
      "prefetch patch.exe sha1:" + kSha1 + " size:2048 http://software.example.invalid/patch.exe sha256:" + kSha256 +
          "\nutility __Download\\patch.exe\nwaithidden __Download\\patch.exe /q\n",
      "// Components\r\nbegin prefetch block\r\n  add prefetch item name=a.msi sha1=" + kSha1 +
          " size=10 url=http://software.example.invalid/a.msi\r\n  add prefetch item name=b.cab sha256=" + kSha256 +
          " size=20 url=http://software.example.invalid/b.cab\r\n  add nohash prefetch item name=readme.txt "
          "url=http://software.example.invalid/readme.txt\r\n  collect prefetch items\r\nend prefetch block\r\n"
          "waithidden msiexec.exe /i \"{pathname of client folder of current site}\\__Download\\a.msi\" /qn\r\n",
      "if {name of operating system = \"Linux\"}\n  download http://software.example.invalid/active.exe\n"
      "  continue if {sha1 of file \"active.exe\" of folder \"__Download\" = \"" + kSha1 +
          "\"}\nelse\n  createfile until __EOF\n[settings]\nmode=quiet\n__EOF\n  move __createfile setup.ini\n"
          "endif\nrestart 60\n",
  };
  std::vector<std::string> actions;
  actions.reserve(count);
  // Picks shapes by index modulo their count, so with four shapes action i = 5 gets shapes[1], the
  // prefetch-command shape, and the mix stays even for any count.
  for (std::size_t i = 0; i < count; ++i) actions.push_back(shapes[i % std::size(shapes)]);
  return actions;
}

void BM_ParseActions(benchmark::State& state) {
  // One hundred thousand actions, a quarter of each shape, built once outside the timed loop.
  const std::vector<std::string> actions = MakeActions(100000);
  std::size_t bytes = 0;
  for (const std::string& a : actions) bytes += a.size();
  DownloadSpecList list;
  Version version;
  std::size_t items = 0;
  for (auto _ : state) {
    for (const std::string& a : actions) {
      // A fresh parser for each action, so no parser state carries from one action into the next.
      MirrorDownloadActionParser parser;
      parser.ParseDownloads(StringRange(a), list, version, nullptr, true);
      // Summing the list's count gives the parse a result that is used after the loop.
      items += list.Count();
    }
  }
  benchmark::DoNotOptimize(items);
  // bytes is the total size of all the actions, so each iteration counts every byte of every
  // action once.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["actions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * actions.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseActions)->Unit(benchmark::kMillisecond);

void BM_PrefetchLine(benchmark::State& state) {
  // The line ends in a lone carriage return, as a CRLF-ended line keeps it when cut at the
  // newline.
  const std::string line =
      "  add prefetch item name=b.cab sha256=" + kSha256 + " size=20 url=http://software.example.invalid/b.cab\r";
  std::vector<DownloadSpec> records;
  for (auto _ : state) {
    // Cleared each round so each call starts from an empty vector, whatever the previous call left
    // in it.
    records.clear();
    ParsePrefetchLine(StringRange(line), records, false);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_PrefetchLine);

// Lines built to make a backtracking search of the patterns take quadratic time.
std::string HostileLine(int kind, std::size_t bytes) {
  static const char* const kUnits[] = {"url={", "add prefetch item {\"", "{value of setting \""};
  // Kind 0 starts with a well-formed prefetch prefix of 29 characters and then repeats "url={".
  // The loop appends whole units until the line is at least bytes long, so for 1024 bytes it adds
  // 199 units and the line is exactly 29 + 5 × 199 = 1024.
  std::string line = kind == 0 ? "add prefetch item url=x size=" : "";
  while (line.size() < bytes) line += kUnits[kind];
  return line;
}

void BM_PrefetchHostileLine(benchmark::State& state) {
  // range(0) selects the kind of hostile line and range(1) its target length in bytes.
  const std::string line = HostileLine(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::vector<DownloadSpec> records;
  for (auto _ : state) {
    records.clear();
    ParsePrefetchLine(StringRange(line), records, false);
    benchmark::DoNotOptimize(records.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_PrefetchHostileLine)
    ->ArgsProduct({{0, 1}, {1 << 10, 1 << 14, 1 << 17, 1 << 20}})
    ->Unit(benchmark::kMicrosecond);

// Reference: the backtracking engine on the pattern each hostile line aims at.
void BM_BacktrackingReference(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string line = HostileLine(kind, static_cast<std::size_t>(state.range(1)));
  // Kind 0 gets the url pattern and any other kind gets the add-prefetch-item pattern, each
  // matching the line that HostileLine builds for that kind.
  const boost::regex pattern(kind == 0 ? R"rx(.*url\s*=\s*(\S*\{[^\}]+\}\S*)\s*)rx"
                                       : R"rx(add prefetch item\s*\{"(.+)"\}(.*))rx",
                             boost::regex::perl);
  std::int64_t gaveUp = 0;
  for (auto _ : state) {
    boost::smatch match;
    try {
      benchmark::DoNotOptimize(boost::regex_search(line, match, pattern));
    } catch (const std::runtime_error&) {
      ++gaveUp;  // "complexity of matching exceeded": the error that would abort a run
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  // The share of iterations whose search threw, so 1.0 means every search gave up.
  state.counters["gave_up"] = static_cast<double>(gaveUp) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BacktrackingReference)
    ->ArgsProduct({{0, 1}, {1 << 10, 1 << 14, 1 << 17}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
