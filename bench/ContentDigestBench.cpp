// Reading a site folder of content files into content objects (ParseTovrelDigest) against a plain
// read of the same bytes through the MIME reader alone (LineMaker, MessageMaker, MessagePartMaker
// splitting the digests and ignoring every leaf): the ratio is the content layer's share. The folder
// holds 10 files of 5,000 messages of about 5 KB each (255 MB); the argument is the number of
// files read, so the peak RSS can be compared as the folder grows. BM_HeaderLines reads one message
// of N header lines: its time per line stays the same as N doubles when the reading is linear.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "BenchData.h"
#include "BenchMime.h"
#include "Shared/Store/TovrelDigestReader.h"
#include "platform/FileLocation.h"
#include "text/XercesReader.h"

namespace {

constexpr int kFiles = 10;
constexpr int kMessagesPerFile = 5000;
const char kBoundary[] = "content-digest-boundary";

std::string ContentMessage(int id) {
  const std::string n = std::to_string(id);
  std::string m;
  m.reserve(6200);
  m += "--";
  m += kBoundary;
  m += "\r\n\r\nSubject: Security update " + n + " for a product of some length\r\nX-Tovrel-ID: " + n +
       "\r\nX-Tovrel-Type: Tovrel\r\nX-Tovrel-Category: Security Update\r\nX-Tovrel-Source: Vendor\r\n"
       "X-Tovrel-Source-ID: KB" + n + "\r\nX-Tovrel-Source-Severity: Important\r\n"
       "X-Tovrel-Source-Release-Date: 2024-03-05\r\nX-Tovrel-CVE: CVE-2024-" + n + "\r\n"
       "X-Relevant-When: exists file \"c:\\windows\\system32\\example.dll\" whose (version of it < \"10.0." + n +
       "\")\r\nX-Relevant-When: windows of operating system\r\n"
       "Content-Type: multipart/related; boundary=\"rel\"\r\n\r\n--rel\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n";
  for (int i = 0; i < 60; ++i) m += "<p>Description line " + std::to_string(i) + " of the content message, of a usual width.</p>\r\n";
  m += "--rel\r\nContent-Type: application/x-Fixlet-Windows-Shell\r\nContent-ID: Action1\r\n\r\n";
  m += "download http://software.example.invalid/update" + n +
       ".exe\r\ncontinue if {(size of it = 123456 and sha1 of it = \"0123456789abcdef0123456789abcdef01234567\") of file "
       "\"update.exe\" of folder \"__Download\"}\r\nwait __Download\\update.exe /quiet\r\n";
  m += "--rel--\r\n";
  return m;
}

struct SiteFolder {
  SiteFolder() {
    path = (std::filesystem::temp_directory_path() / ("ostrel-content-bench-" + std::to_string(std::random_device()()))).string();
    std::filesystem::create_directories(path);
    for (int f = 0; f < kFiles; ++f) {
      const std::string folder = path + "/" + std::to_string(f);
      std::filesystem::create_directories(folder);
      std::FILE* out = std::fopen((folder + "/content.tvf").c_str(), "wb");
      if (!out) std::abort();
      std::string head = std::string("MIME-Version: 1.0\r\nContent-Type: multipart/digest; boundary=\"") + kBoundary +
                         "\"\r\n\r\n";
      bytes[f] = std::fwrite(head.data(), 1, head.size(), out);
      for (int i = 0; i < kMessagesPerFile; ++i) {
        const std::string m = ContentMessage(f * kMessagesPerFile + i + 1);
        bytes[f] += std::fwrite(m.data(), 1, m.size(), out);
      }
      const std::string tail = std::string("--") + kBoundary + "--\r\n";
      bytes[f] += std::fwrite(tail.data(), 1, tail.size(), out);
      std::fclose(out);
    }
  }
  ~SiteFolder() { std::filesystem::remove_all(path); }
  std::string Folder(int f) const { return path + "/" + std::to_string(f); }
  std::string path;
  std::size_t bytes[kFiles] = {};
};

SiteFolder& TheSite() {
  static SiteFolder site;
  return site;
}

void BM_ContentObjects(benchmark::State& state) {
  const SiteFolder& site = TheSite();
  XercesToken xerces = InitializeXerces();
  const int files = static_cast<int>(state.range(0));
  std::size_t bytes = 0;
  std::size_t objects = 0;
  for (auto _ : state) {
    ContentObjectMap map;
    bytes = 0;
    for (int f = 0; f < files; ++f) {
      ParseTovrelDigest(FileLocation(StringRange(site.Folder(f))), LiteralRange("Bench"), 0, nullptr, nullptr, map);
      bytes += site.bytes[f];
    }
    objects = map.size();
    state.PauseTiming();
    map.clear();
    state.ResumeTiming();
  }
  if (objects != static_cast<std::size_t>(files) * kMessagesPerFile) state.SkipWithError("wrong object count");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_ContentObjects)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_MimeReaderAlone(benchmark::State& state) {
  const SiteFolder& site = TheSite();
  const int files = static_cast<int>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (int f = 0; f < files; ++f) {
      DigestCountingClient client;
      MimeReadingChain chain(client);
      chain.ReadFile(site.Folder(f) + "/content.tvf");
      bytes += site.bytes[f];
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_MimeReaderAlone)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One content message whose header holds `lines` fields: repeated relevance clauses (numbered
// fields of one name), a distinct unknown name per line (a field each) and a repeated subject
// (one field set again and again), a third of each.
void BM_HeaderLines(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("ostrel-header-bench-" + std::to_string(std::random_device()()))).string();
  std::filesystem::create_directories(folder);
  {
    std::string m = "X-Tovrel-ID: 1\r\nX-Tovrel-Type: Tovrel\r\n";
    for (int i = 0; i < lines; ++i) {
      switch (i % 3) {
        case 0:
          m += "X-Relevant-When: version of file \"a" + std::to_string(i) + ".dll\" > \"1.0\"\r\n";
          break;
        case 1:
          m += "X-Note-" + std::to_string(i) + ": a note of the content server\r\n";
          break;
        default:
          m += "Subject: Update " + std::to_string(i) + "\r\n";
          break;
      }
    }
    m += "\r\nBody of the message.\r\n";
    std::FILE* out = std::fopen((folder + "/content.tvf").c_str(), "wb");
    if (!out) std::abort();
    std::fwrite(m.data(), 1, m.size(), out);
    std::fclose(out);
  }
  XercesToken xerces = InitializeXerces();
  std::size_t objects = 0;
  for (auto _ : state) {
    ContentObjectMap map;
    ParseTovrelDigest(FileLocation(StringRange(folder)), LiteralRange("Bench"), 0, nullptr, nullptr, map);
    objects = map.size();
  }
  std::filesystem::remove_all(folder);
  if (objects != 1) state.SkipWithError("the message was not read");
  state.counters["time_per_line"] = benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_HeaderLines)->Arg(15000)->Arg(30000)->Arg(60000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
