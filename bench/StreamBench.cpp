// Throughput of the CRC-32 receiver beside zlib's crc32 (another polynomial, the same work per
// byte), and the cost of running a filter through DataFilterer's 1024-byte windows.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "text/ChecksumReceiver.h"
#include "text/DataStreams.h"

namespace {

std::vector<char> BenchData(std::size_t n) {
  std::vector<char> data(n);
  std::uint32_t x = 0x12345678u;
  for (char& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

void BM_Crc32Ours(benchmark::State& state) {
  const auto data = BenchData(static_cast<std::size_t>(state.range(0)));
  ChecksumReceiver crc;
  for (auto _ : state) {
    SendDataRange(crc, data.data(), data.data() + data.size());
    benchmark::DoNotOptimize(crc.Value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32Zlib(benchmark::State& state) {
  const auto data = BenchData(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t kFilterBytes = 64 << 20;

void BM_DataFiltererNullFilter(benchmark::State& state) {
  const auto data = BenchData(kFilterBytes);
  for (auto _ : state) {
    FilterDataRange(NullDataReceiver(), data.data(), data.data() + data.size(), NullDataFilter::Instance());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFilterBytes);
}

// The same copying into a 1024-byte window without the filter and receiver calls: the floor that
// DataFilterer is measured against.
void BM_WindowCopyBaseline(benchmark::State& state) {
  const auto data = BenchData(kFilterBytes);
  char window[DataFilterer::kWindowSize];
  for (auto _ : state) {
    for (std::size_t i = 0; i < data.size(); i += sizeof window) {
      benchmark::DoNotOptimize(window);
      std::memcpy(window, data.data() + i, sizeof window);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFilterBytes);
}

}  // namespace

BENCHMARK(BM_Crc32Ours)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32Zlib)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_DataFiltererNullFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowCopyBaseline)->Unit(benchmark::kMillisecond);
