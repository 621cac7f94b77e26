// The site-list road's reports on a large history: 50,000 content messages with 200,000 file
// references to 100,000 files. Writing the file list (collect, order, write) against a plain
// reference that sorts the same lines and writes them with stdio; the status counts of -status
// against a plain loop that counts the same distinct keys in a hash set.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "BenchData.h"
#include "history/ContentFilter.h"
#include "history/HistoryConsole.h"
#include "history/SiteEntry.h"
#include "history/SiteMapReports.h"
#include "history/UrlMap.h"
#include "platform/FileLocation.h"

namespace {

// 10 sites × 5000 records × 4 references gives 200,000 file references, spread over kUrls distinct
// files.
constexpr std::uint32_t kSites = 10;
constexpr std::uint32_t kRecordsPerSite = 5000;
constexpr std::uint32_t kRefsPerRecord = 4;
constexpr std::uint32_t kUrls = 100000;

// The pid keeps concurrent runs apart. The name is appended directly, so pid 4242 with "files.txt"
// gives /tmp/ostrel_sitelist_bench_4242files.txt.
std::string BenchFile(const char* name) { return "/tmp/ostrel_sitelist_bench_" + std::to_string(getpid()) + name; }

// Swallows every report line so that BM_StatusReport measures the counting, not the printing.
class SilentConsole : public HistoryConsole {
 public:
  void Line(TextRange) override {}
  void Message(TextRange) override {}
};

struct LargeSiteMap {
  SiteMap sites;
  ContentFilter filter;

  LargeSiteMap() {
    OTUrlMapManager& urls = GetUrlMapManager();
    // Resets the shared URL map to a default-constructed one, so records left by an earlier use do
    // not add to the 100,000.
    urls = OTUrlMapManager();
    for (std::uint32_t n = 0; n < kUrls; ++n) {
      const std::string hash = Hex40(n);
      const std::string size = std::to_string(1000 + n);
      // The key is "size:hash", e.g. n = 0 gives "1000:" + Hex40(0). The last argument is true for
      // one URL in three (n % 3 == 0).
      urls.Urls[size + ":" + hash] =
          UrlRecord(StringRange("http://content.example.invalid/files/" + hash), StringRange(size), StringRange(hash),
                    LiteralRange("sha1"), false, NullOr<std::int64_t>(), n % 3 == 0);
    }
    // next runs over all 200,000 references and is taken modulo kUrls. Each URL is therefore
    // referenced twice: site s covers next 20000·s to 20000·s+19999, so each site has 20,000
    // distinct keys.
    std::uint32_t next = 0;
    for (std::uint32_t s = 0; s < kSites; ++s) {
      SiteEntry& site = sites[CompactText(StringRange("http://sites.example.invalid/site" + std::to_string(s)))];
      site.Name.Assign(StringRange("Site " + std::to_string(s)));
      site.SiteId = s + 1;
      site.Version = 5;
      site.GatherDate = NullOr<std::int64_t>(1700000000000000LL);
      // Reserving up front avoids moving the records on growth.
      site.Tovrels.reserve(kRecordsPerSite);
      for (std::uint32_t r = 0; r < kRecordsPerSite; ++r) {
        TovrelRecord record;
        record.TovrelId = r + 1;
        for (std::uint32_t f = 0; f < kRefsPerRecord; ++f, ++next) {
          const std::uint32_t n = next % kUrls;
          TovrelFileRef ref;
          ref.Hash.Assign(StringRange(Hex40(n)));
          ref.Size.Assign(StringRange(std::to_string(1000 + n)));
          record.Files.push_back(std::move(ref));
        }
        site.Tovrels.push_back(std::move(record));
      }
    }
  }
};

LargeSiteMap& Data() {
  static LargeSiteMap data;
  return data;
}

void BM_WriteFileList(benchmark::State& state) {
  LargeSiteMap& data = Data();
  const std::string path = BenchFile("files.txt");
  for (auto _ : state)
    benchmark::DoNotOptimize(GetUrlMapManager().WriteFileList(FileLocation(path), data.sites, data.filter));
  std::remove(path.c_str());
}
BENCHMARK(BM_WriteFileList)->Unit(benchmark::kMillisecond);

// Reference: the same lines made from the same maps, sorted and written with stdio.
void BM_ReferenceSortAndFprintf(benchmark::State& state) {
  LargeSiteMap& data = Data();
  const std::string path = BenchFile("reference.txt");
  for (auto _ : state) {
    // The lines are rebuilt inside the timed loop, since WriteFileList also collects them on each
    // call.
    std::vector<std::pair<std::string, std::string>> lines;
    lines.reserve(kSites * kRecordsPerSite * kRefsPerRecord);
    for (const auto& [url, site] : data.sites) {
      for (const TovrelRecord& record : site.Tovrels) {
        char id[16];
        // Zero padding makes the key sort numerically by id: 42 becomes "000000042", which sorts
        // before "000001000", whereas "1000" < "42" as plain text.
        std::snprintf(id, sizeof id, "%09u", record.TovrelId);
        for (const TovrelFileRef& ref : record.Files) {
          const UrlRecord* found = GetUrlMapManager().FindUrl(ref.Size.Range_(), ref.Hash.Range_());
          // References without a URL record produce no line.
          if (found == nullptr) continue;
          std::string key = site.Name.Str() + ":" + id + ref.Hash.Str();
          std::string line = "Y::site=" + site.Name.Str() + "::tovrelid=" + std::to_string(record.TovrelId) +
                             "::url=" + found->URL.Str() + "::size=" + ref.Size.Str() + "::hash=" + ref.Hash.Str() +
                             "::hashtype=" + found->HashAlg.Str() + "\r\n";
          lines.emplace_back(std::move(key), std::move(line));
        }
      }
    }
    // Pairs sort by key first (site name, padded id, hash), so the line text only breaks ties
    // between equal keys.
    std::sort(lines.begin(), lines.end());
    FILE* out = std::fopen(path.c_str(), "wb");
    std::fputs("# Y: Download file,  N: Ignore file.\r\n", out);
    for (const auto& line : lines) std::fputs(line.second.c_str(), out);
    std::fclose(out);
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_ReferenceSortAndFprintf)->Unit(benchmark::kMillisecond);

void BM_StatusReport(benchmark::State& state) {
  LargeSiteMap& data = Data();
  SilentConsole console;
  // Sends the report's lines to the silent console for as long as scoped lives, which is the whole
  // timed loop.
  const ScopedHistoryConsole scoped(&console);
  for (auto _ : state) ReportSiteMapStatus(data.sites, true);
}
BENCHMARK(BM_StatusReport)->Unit(benchmark::kMillisecond);

// Reference: the distinct and downloaded keys of each site counted in a standard hash set.
void BM_ReferenceHashSetCounts(benchmark::State& state) {
  LargeSiteMap& data = Data();
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& [url, site] : data.sites) {
      // The sets are fresh for each site because the counts are per site. With this data, all has
      // 20,000 keys per site.
      std::unordered_set<std::string> all;
      std::unordered_set<std::string> downloaded;
      for (const TovrelRecord& record : site.Tovrels) {
        for (const TovrelFileRef& ref : record.Files) {
          // The key has the same "size:hash" form as the URL map's keys, so equal references
          // collapse in the set.
          std::string key = ref.Size.Str() + ":" + ref.Hash.Str();
          const UrlRecord* found = GetUrlMapManager().FindUrl(ref.Size.Range_(), ref.Hash.Range_());
          if (found != nullptr && found->Downloaded) downloaded.insert(key);
          all.insert(std::move(key));
        }
      }
      total += all.size() + downloaded.size();
    }
    // Keeping total alive stops the compiler from dropping the counting loop.
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ReferenceHashSetCounts)->Unit(benchmark::kMillisecond);

}  // namespace
