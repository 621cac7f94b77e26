// The cost of logging from many threads: a disabled level check, and an enabled statement that
// reaches a file writer through the logging thread.

#include <benchmark/benchmark.h>

#include "BenchData.h"
#include "platform/FileSystem.h"
#include "platform/LogWriters.h"
#include "platform/Logging.h"

namespace {

// The running manager with one file writer that takes "critical" only.
struct LoggingBenchSetup {
  LoggingBenchSetup() : writer(BenchDataFile("ostrel-logging-bench.log")) {
    DeleteFileIfExists(writer.Path());
    writer.EnableLevel(LiteralRange("critical"));
    GetLogManager().AddWriter(&writer);
  }
  ~LoggingBenchSetup() {
    GetLogManager().RemoveWriter(&writer);
    DeleteFileIfExists(writer.Path());
  }
  LoggingThreadScope scope;
  FileLogWriter writer;
};

LoggingBenchSetup& Setup() {
  static LoggingBenchSetup setup;
  return setup;
}

void BM_DisabledLevelCheck(benchmark::State& state) {
  Setup();
  for (auto _ : state) benchmark::DoNotOptimize(IsLogLevelEnabled(LiteralRange("debug")));
}
BENCHMARK(BM_DisabledLevelCheck)->Threads(1)->Threads(8)->UseRealTime();

void BM_EnabledStatement(benchmark::State& state) {
  Setup();
  std::int64_t n = 0;
  for (auto _ : state) {
    if (IsLogLevelEnabled(LiteralRange("critical"))) {
      LogStatement statement(LiteralRange("critical"));
      statement << LiteralRange("Gathering site ") << n++ << LiteralRange(" of the request");
    }
  }
}
BENCHMARK(BM_EnabledStatement)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
