// The libcurl sender over loopback: a large body into a file against the curl command line on the
// same URL in the same run, and many small requests on one kept-alive sender.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "http/CurlRequestSender.h"
#include "http/HTTPRequester.h"
#include "http/HttpRequestOptions.h"
#include "platform/FileLocation.h"
#include "support/TestHttpServer.h"
#include "text/DataStreams.h"

namespace {

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string BenchFile() { return (std::filesystem::temp_directory_path() / "ostrel-curlbench.bin").string(); }

TestHttpServer& Server() {
  static TestHttpServer server;
  static const bool routed = [] {
    for (const std::uint64_t size : {10ull << 20, 1ull << 30}) {
      TestRoute route;
      route.generatedSize = size;
      server.Route("/body" + std::to_string(size), route);
    }
    TestRoute small;
    small.body = std::string(200, 's');
    server.Route("/small", small);
    return true;
  }();
  (void)routed;
  return server;
}

// The sender's whole road: HTTPRequester::GetToFile into a replaced file.
void BM_SenderToFile(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0));
  const std::string url = Server().Url("/body" + std::to_string(size));
  HttpRequestOptions options;
  HTTPRequester requester;
  for (auto _ : state) {
    requester.GetToFile(StringRange(url), FileLocation(BenchFile()), options);
  }
  std::filesystem::remove(BenchFile());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

// The reference: the curl command line fetching the same URL into a file.
void BM_CurlCommandLine(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0));
  const std::string command = "curl -s -o " + BenchFile() + " " + Server().Url("/body" + std::to_string(size));
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  std::filesystem::remove(BenchFile());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The same reference with the file flushed to disk at the end, as the replacing file sink does
// before it renames its temporary file.
void BM_CurlCommandLineSynced(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0));
  const std::string command = "curl -s -o " + BenchFile() + " " + Server().Url("/body" + std::to_string(size)) +
                              " && sync " + BenchFile();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  std::filesystem::remove(BenchFile());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The sender alone: the body read and dropped, no file.
void BM_SenderDiscarding(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0));
  const std::string url = Server().Url("/body" + std::to_string(size));
  const HttpRequestOptions options;
  CurlRequestSender sender(options);
  for (auto _ : state) {
    HTTP200ResponseReceiver receiver(NullDataReceiver());
    SendHTTPRequest(sender, HTTPMethod::GET, StringRange(url), NullDataReader(), 0, receiver, options, nullptr);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

// Its reference: the curl command line with the body dropped.
void BM_CurlCommandLineDiscarding(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0));
  const std::string command = "curl -s -o /dev/null " + Server().Url("/body" + std::to_string(size));
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Small GETs one after another on one sender, which keeps its connection.
void BM_SmallRequestsKeptAlive(benchmark::State& state) {
  const std::string url = Server().Url("/small");
  const HttpRequestOptions options;
  CurlRequestSender sender(options);
  for (auto _ : state) {
    HTTP200ResponseReceiver receiver(NullDataReceiver());
    SendHTTPRequest(sender, HTTPMethod::GET, StringRange(url), NullDataReader(), 0, receiver, options, nullptr);
  }
  state.counters["connections"] = Server().Connections();
}

}  // namespace

BENCHMARK(BM_SenderToFile)->Arg(10 << 20)->Arg(1 << 30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCommandLine)->Arg(10 << 20)->Arg(1 << 30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCommandLineSynced)->Arg(1 << 30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SenderDiscarding)->Arg(1 << 30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCommandLineDiscarding)->Arg(1 << 30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallRequestsKeptAlive)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
