// Throughput of the file layer: whole-file reads into a receiver, positioned writes, and the tree
// deletion. bench/file_bench.sh runs cat, dd and rm -rf on the same inputs for reference.

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/FileAccess.h"
#include "platform/FileSystem.h"
#include "platform/SysCalls.h"
#include "text/DataStreams.h"
#include "text/TextFiles.h"

namespace {

// The folder for benchmark files: OSTREL_BENCH_DIR, else the temporary folder.
FileLocation BenchFolder() {
  const char* dir = std::getenv("OSTREL_BENCH_DIR");
  // An empty OSTREL_BENCH_DIR counts as unset.
  return FileLocation(CStringRange(dir != nullptr && dir[0] != '\0' ? dir : "/tmp"));
}

// Begin resets the count, so after each ReadFileInto it holds the bytes of that read alone.
class CountingReceiver : public DataReceiver {
 public:
  void Begin() override { bytes = 0; }
  void Receive(const char* b, const char* e) override { bytes += static_cast<std::size_t>(e - b); }
  void End() override {}
  std::size_t bytes = 0;
};

FileLocation MakeBenchFile(std::size_t size) {
  const FileLocation file = FileLocation::Join(BenchFolder(), LiteralRange("ostrel-file-bench.bin"));
  FileWritingPath path(file, FileWritingPath::Way::OpenTruncate);
  std::vector<char> block(1 << 20, 'x');
  FileWriter writer(path, 0);
  for (std::size_t done = 0; done < size; done += block.size()) writer.Write(block.data(), block.data() + block.size());
  return file;
}

void BM_ReadFileInto(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const FileLocation file = MakeBenchFile(size);
  CountingReceiver receiver;
  int calls = 0;
  for (auto _ : state) {
    // Used here for its Calls() count of pread calls; built anew each pass, so the count covers
    // one read.
    ScopedSyscallFault counter("pread", INT_MAX, 0);
    ReadFileInto(file, receiver);
    // Only the last pass's count survives the loop and goes into the counter.
    calls = counter.Calls();
    benchmark::DoNotOptimize(receiver.bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  // size >> 20 is the file size in MiB, 256 for the registered argument.
  state.counters["reads_per_MB"] = static_cast<double>(calls) / static_cast<double>(size >> 20);
  DeleteFileIfExists(file);
}
BENCHMARK(BM_ReadFileInto)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileWriter(benchmark::State& state) {
  // The total stays at 256 MiB; the argument changes only the size of each Write, 65,536 calls at
  // 4096 bytes or 256 at 1 MiB.
  const std::size_t size = std::size_t{256} << 20;
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const FileLocation file = FileLocation::Join(BenchFolder(), LiteralRange("ostrel-file-bench.out"));
  std::vector<char> block(chunk, 'y');
  int calls = 0;
  for (auto _ : state) {
    ScopedSyscallFault counter("pwrite", INT_MAX, 0);
    FileWritingPath path(file, FileWritingPath::Way::OpenTruncate);
    FileWriter writer(path, 0);
    for (std::size_t done = 0; done < size; done += chunk) writer.Write(block.data(), block.data() + chunk);
    // Closed before Calls() is read, so any writes made while closing are in the count.
    path.Close();
    calls = counter.Calls();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  state.counters["writes_per_MB"] = static_cast<double>(calls) / 256.0;
  DeleteFileIfExists(file);
}
BENCHMARK(BM_FileWriter)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string NumberedName(char letter, int n) {
  std::string name(1, letter);
  name += std::to_string(n);
  return name;
}

// Lines of a 100 MiB list (about 2.3 million lines of 45 bytes), collected as UTF-8 the way the
// list readers do, through a 64 KiB buffer.
void BM_FileLineLoop(benchmark::State& state) {
  // Argument 0 reads strictly, 1 leniently, passed as the last FileLineLoop argument.
  const bool lenient = state.range(0) != 0;
  const FileLocation file = FileLocation::Join(BenchFolder(), LiteralRange("ostrel-lines-bench.txt"));
  std::size_t lineCount = 0;
  {
    FileWritingPath path(file, FileWritingPath::Way::OpenTruncate);
    FileWriter writer(path, 0);
    std::string block;
    // Blocks of 1000 lines go out until the file reaches 100 MiB; lineCount runs on across blocks,
    // for a total of 2,384 blocks or 2,384,000 lines.
    for (std::size_t size = 0; size < (std::size_t{100} << 20); size += block.size()) {
      block.clear();
      for (int i = 0; i < 1000; ++i, ++lineCount) {
        block += "http://content.example.invalid/file";
        // lineCount % 1000000 + 1000000 always has seven digits, so each line is 35 + 7 + 2 = 44
        // bytes with its CRLF.
        block += std::to_string(lineCount % 1000000 + 1000000);
        block += "\r\n";
      }
      writer.Write(StringRange(block));
    }
  }
  std::vector<char> buffer(64 << 10);
  const IANANamedTextEncoding utf8("UTF-8");
  for (auto _ : state) {
    FileReadingPath path(file);
    // The 64 KiB buffer is shared by every pass; a fresh loop and path start each read at the
    // file's beginning.
    FileLineLoop loop(buffer.data(), buffer.data() + buffer.size(), path, 0, utf8, lenient);
    AutoUString<UTF8> line;
    std::size_t lines = 0;
    while (!loop.AtEnd()) {
      // A line can arrive in several pieces, so pieces are appended until one comes with a
      // terminator.
      line.Append(loop.TranscodeHelper(utf8, loop.Piece()).Range_());
      // A non-empty terminator marks the end of a line; only then is it counted and the collected
      // text dropped.
      if (loop.Terminator().begin != loop.Terminator().end) {
        ++lines;
        line.Clear();
      }
      loop.Next();
    }
    benchmark::DoNotOptimize(lines);
  }
  // kIsRate divides lines over all passes by the elapsed time, giving lines per second.
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(lineCount) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  DeleteFileIfExists(file);
}
BENCHMARK(BM_FileLineLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 folders of 100 files each: 10,100 entries.
void BM_DeleteDirectoryTree(benchmark::State& state) {
  const FileLocation tree = FileLocation::Join(BenchFolder(), LiteralRange("ostrel-tree-bench"));
  for (auto _ : state) {
    // Rebuilding the tree is kept out of the timing; only DeleteDirectoryTree is measured.
    state.PauseTiming();
    // Clears whatever a previous pass or run left at this path.
    DeleteDirectoryTreeIfExists(tree);
    CreateDirectoryAt(tree);
    for (int d = 0; d < 100; ++d) {
      const FileLocation folder = FileLocation::Join(tree, ViewRange(NumberedName('d', d)));
      CreateDirectoryAt(folder);
      for (int f = 0; f < 100; ++f) {
        // The unnamed FileWritingPath creates an empty file and is destroyed at once.
        FileWritingPath(FileLocation::Join(folder, ViewRange(NumberedName('f', f))),
                        FileWritingPath::Way::OpenTruncate);
      }
    }
    state.ResumeTiming();
    DeleteDirectoryTree(tree);
  }
  // 100 folders plus 10,000 files; the top folder itself is not counted.
  state.counters["entries"] = 10100;
}
BENCHMARK(BM_DeleteDirectoryTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
