// Cost of one Format2 call and the heap allocations it makes.

// The counting operator new below pairs malloc with free; once inlined, GCC takes that pairing for
// a mismatch between operator new and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "foundation/Format.h"
#include "foundation/Numerals.h"

namespace {
std::atomic<std::size_t> allocationsSoFar{0};
}  // namespace

// Every allocation of the program goes through here, so a run can count its own.
void* operator new(std::size_t size) {
  allocationsSoFar.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

void ReportAllocations(benchmark::State& state, std::size_t before) {
  const std::size_t made = allocationsSoFar.load(std::memory_order_relaxed) - before;
  state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
}

// A message as the HTTP client makes it: the result fits the 64 inline bytes.
void BM_Format2Short(benchmark::State& state) {
  const TextRange error = LiteralRange("Not Found");
  const std::size_t before = allocationsSoFar.load();
  for (auto _ : state) {
    AutoUString<UTF8> text =
        Format2(FormatStringFromCString("HTTP Error {code}: {error}").Add(FormatUnsigned32(404, 1)).Add(error));
    benchmark::DoNotOptimize(text.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Format2Short);

// A result beyond the inline storage, as a file error with its path.
void BM_Format2Long(benchmark::State& state) {
  const std::string path(120, 'p');
  const TextRange message = LiteralRange("The file cannot be found.");
  const std::size_t before = allocationsSoFar.load();
  for (auto _ : state) {
    AutoUString<UTF8> text = Format2(FormatStringFromCString("Cannot open \"{path}\": {msg}").Add(StringRange(path)).Add(message));
    benchmark::DoNotOptimize(text.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Format2Long);

// The same short message taken literally, without the override lookup.
void BM_Format2Literal(benchmark::State& state) {
  const TextRange error = LiteralRange("Not Found");
  const std::size_t before = allocationsSoFar.load();
  for (auto _ : state) {
    AutoUString<UTF8> text =
        Format2(FormatArgs().SetFormat("HTTP Error {code}: {error}").Add(FormatUnsigned32(404, 1)).Add(error));
    benchmark::DoNotOptimize(text.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Format2Literal);

// Reference: the same short message through snprintf into a stack buffer, no allocation.
void BM_SnprintfReference(benchmark::State& state) {
  char buffer[64];
  const char* error = "Not Found";
  for (auto _ : state) {
    std::snprintf(buffer, sizeof buffer, "HTTP Error %u: %s", 404u, error);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_SnprintfReference);

}  // namespace
