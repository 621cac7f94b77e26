// Cost per insert and per lookup in a map of 10^4 sites keyed by URL: the ordered map under
// URLLess (a canonical key compared lazily at every step), a hash map under URLHash and
// URLsEquivalent, an ordered map on precomputed URLKey texts, and raw byte order as the reference.

#include <benchmark/benchmark.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <map>
#include <string>
#include <vector>

#include "http/URL.h"
#include "text/AutoUString.h"

namespace {

constexpr int kSites = 10000;

// Site URLs as gather addresses look: a few hosts, long paths, some escapes.
const std::vector<AutoUString<UTF8>>& BenchSiteUrls() {
  static const std::vector<AutoUString<UTF8>> urls = [] {
    std::vector<AutoUString<UTF8>> out;
    out.reserve(kSites);
    std::uint32_t x = 0x9e3779b9u;
    for (int i = 0; i < kSites; ++i) {
      x = x * 1664525u + 1013904223u;
      std::string url = "http://sync.content-" + std::to_string(x % 7) + ".example.invalid:52311/cgi-bin/bfgather.exe/";
      url += (x & 0x100) ? "actionsite%7Eext" : "actionsite~ext";
      url += "_" + std::to_string(i) + "?v=" + std::to_string(x % 1000);
      out.emplace_back(std::string_view(url));
    }
    return out;
  }();
  return urls;
}

struct BenchSite {
  int id = 0;
};

template <class Map>
void BenchInsert(benchmark::State& state) {
  const auto& urls = BenchSiteUrls();
  for (auto _ : state) {
    Map sites;
    for (int i = 0; i < kSites; ++i) sites.emplace(urls[static_cast<std::size_t>(i)], BenchSite{i});
    benchmark::DoNotOptimize(sites.size());
  }
  state.SetItemsProcessed(state.iterations() * kSites);
}

template <class Map>
void BenchLookup(benchmark::State& state) {
  const auto& urls = BenchSiteUrls();
  Map sites;
  for (int i = 0; i < kSites; ++i) sites.emplace(urls[static_cast<std::size_t>(i)], BenchSite{i});
  std::size_t i = 0;
  for (auto _ : state) {
    const auto found = sites.find(urls[i]);
    benchmark::DoNotOptimize(found->second.id);
    i = (i + 7919) % kSites;
  }
  state.SetItemsProcessed(state.iterations());
}

using UrlOrderedMap = std::map<AutoUString<UTF8>, BenchSite, URLLessOp>;
using UrlHashMap = boost::unordered_flat_map<AutoUString<UTF8>, BenchSite, URLHashOp, URLEquivalentOp>;
using RawOrderedMap = std::map<AutoUString<UTF8>, BenchSite, TextRangeLessOp>;

// Keys made once on insert: the lookups compare plain bytes.
struct KeyedMap {
  std::map<std::string, BenchSite> map;
  void emplace(const AutoUString<UTF8>& url, BenchSite site) { map.emplace(URLKey(url), site); }
  auto find(const AutoUString<UTF8>& url) const { return map.find(URLKey(url)); }
  std::size_t size() const { return map.size(); }
};

void BM_InsertURLLessMap(benchmark::State& s) { BenchInsert<UrlOrderedMap>(s); }
void BM_InsertURLHashMap(benchmark::State& s) { BenchInsert<UrlHashMap>(s); }
void BM_InsertURLKeyMap(benchmark::State& s) { BenchInsert<KeyedMap>(s); }
void BM_InsertRawBytesMap(benchmark::State& s) { BenchInsert<RawOrderedMap>(s); }
void BM_LookupURLLessMap(benchmark::State& s) { BenchLookup<UrlOrderedMap>(s); }
void BM_LookupURLHashMap(benchmark::State& s) { BenchLookup<UrlHashMap>(s); }
void BM_LookupURLKeyMap(benchmark::State& s) { BenchLookup<KeyedMap>(s); }
void BM_LookupRawBytesMap(benchmark::State& s) { BenchLookup<RawOrderedMap>(s); }

BENCHMARK(BM_InsertURLLessMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertURLHashMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertURLKeyMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertRawBytesMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupURLLessMap);
BENCHMARK(BM_LookupURLHashMap);
BENCHMARK(BM_LookupURLKeyMap);
BENCHMARK(BM_LookupRawBytesMap);

}  // namespace
