// Compressed-file writing and reading against pigz (single-thread and on every processor) on the same bytes.
// bench/compress_bench.sh installs pigz when it is missing and runs this program.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "BenchData.h"
#include "platform/FileSystem.h"
#include "text/CompressedFile.h"

namespace {

constexpr std::uint64_t kInputSize = std::uint64_t{256} << 20;

const FileLocation& Input() {
  static const FileLocation input = [] {
    const FileLocation location = BenchDataFile("ostrel-cf-input.bin");
    WriteMixedData(location, kInputSize, 42);
    return location;
  }();
  return input;
}

// Like pigz's output, the file is not flushed to disk at the end (the writer's flush is measured
// by the durable case).
void WriteCompressedFile(const FileLocation& input, const FileLocation& output, bool durable = false) {
  FileWritingPath file(output, FileWritingPath::Way::OpenTruncate);
  CompressedFileWriter writer;
  writer.Open(file);
  writer.SetDurable(durable);
  ReadFileInto(input, writer);
  file.Close();
}

class NullCountingReceiver : public DataReceiver {
 public:
  void Begin() override {}
  void Receive(const char* begin, const char* end) override { bytes += static_cast<std::uint64_t>(end - begin); }
  void End() override {}
  std::uint64_t bytes = 0;
};

// Throughput per CPU second: on a shared machine the wall time depends on the other load, the
// CPU time much less.
void SetCpuRate(benchmark::State& state, double cpuSeconds) {
  state.counters["cpu_MB_per_s"] = static_cast<double>(state.iterations() * kInputSize) / 1e6 / cpuSeconds;
}

void WriteBenchmark(benchmark::State& state, bool durable) {
  const FileLocation output = BenchDataFile("ostrel-cf-output.sc");
  Input();
  const double cpu = CpuSeconds();
  for (auto _ : state) WriteCompressedFile(Input(), output, durable);
  SetCpuRate(state, CpuSeconds() - cpu);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputSize));
  state.counters["ratio_pct"] = 100.0 * static_cast<double>(FileReadingPath(output).Size()) / kInputSize;
}

void BM_CompressedFileWrite(benchmark::State& state) { WriteBenchmark(state, false); }
BENCHMARK(BM_CompressedFileWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// The same with the flush to disk at the end, as the tool's durable files are written.
void BM_CompressedFileWriteDurable(benchmark::State& state) { WriteBenchmark(state, true); }
BENCHMARK(BM_CompressedFileWriteDurable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CompressedFileRead(benchmark::State& state) {
  const FileLocation output = BenchDataFile("ostrel-cf-output.sc");
  WriteCompressedFile(Input(), output);
  const double cpu = CpuSeconds();
  for (auto _ : state) {
    FileReadingPath file(output);
    CompressedFileReader reader;
    reader.OpenFile(file);
    NullCountingReceiver sink;
    PumpReaderToReceiver(reader, sink);
    if (sink.bytes != kInputSize) state.SkipWithError("wrong size");
  }
  SetCpuRate(state, CpuSeconds() - cpu);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputSize));
}
BENCHMARK(BM_CompressedFileRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Runs a shell command per iteration and times it from outside.
void RunTimed(benchmark::State& state, const std::string& command) {
  if (std::system("command -v pigz >/dev/null 2>&1") != 0) {
    state.SkipWithError("pigz is not installed (bench/compress_bench.sh installs it)");
    return;
  }
  const double cpu = CpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("pigz failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  SetCpuRate(state, CpuSeconds(RUSAGE_CHILDREN) - cpu);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputSize));
}

void BM_PigzCompress(benchmark::State& state) {
  const std::string input(SystemPathOf(Input()));
  RunTimed(state, "pigz -p 1 -6 -z -c '" + input + "' > '" + input + ".zz'");
}
BENCHMARK(BM_PigzCompress)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The reference for the writer's parallel deflate: pigz on every processor.
void BM_PigzCompressAllCores(benchmark::State& state) {
  const std::string input(SystemPathOf(Input()));
  RunTimed(state, "pigz -p $(nproc) -6 -z -c '" + input + "' > '" + input + ".zz'");
}
BENCHMARK(BM_PigzCompressAllCores)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_PigzDecompress(benchmark::State& state) {
  const std::string input(SystemPathOf(Input()));
  if (std::system(("pigz -p 1 -6 -z -c '" + input + "' > '" + input + ".zz' 2>/dev/null").c_str()) != 0) {
    state.SkipWithError("pigz is not installed (bench/compress_bench.sh installs it)");
    return;
  }
  RunTimed(state, "pigz -d -z -c '" + input + ".zz' > /dev/null");
}
BENCHMARK(BM_PigzDecompress)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
