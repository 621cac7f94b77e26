// Archive packing and extraction of many small files and of a few large ones, with the peak
// resident set, which must not grow with the archive. bench/compress_bench.sh runs each case in a
// process of its own so the peak belongs to that case.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "BenchData.h"
#include "platform/FileSystem.h"
#include "platform/FileAccess.h"
#include "text/Archive.h"

namespace {

struct ArchiveBenchTree {
  FileLocation root;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// 10,000 text files of 1 to 4 KiB in 100 folders.
const ArchiveBenchTree& SmallTree() {
  static const ArchiveBenchTree tree = [] {
    ArchiveBenchTree t{BenchDataFile("ostrel-archive-small")};
    DeleteDirectoryTreeIfExists(t.root);
    CreateDirectoryAt(t.root);
    std::mt19937 random(7);
    std::string text;
    for (int d = 0; d < 100; ++d) {
      const FileLocation folder = FileLocation::Join(t.root, StringRange("folder" + std::to_string(d)));
      CreateDirectoryAt(folder);
      for (int f = 0; f < 100; ++f) {
        const std::size_t size = 1024 + random() % 3072;
        text.clear();
        while (text.size() < size) text += "entry " + std::to_string(random()) + " of the site content\r\n";
        text.resize(size);
        FileWritingPath file(FileLocation::Join(folder, StringRange("file" + std::to_string(f) + ".txt")),
                             FileWritingPath::Way::OpenTruncate);
        FileWriter(file, 0).Write(text.data(), text.data() + text.size());
        ++t.files;
        t.bytes += size;
      }
    }
    return t;
  }();
  return tree;
}

// Four files of 128 MiB, half random and half text.
const ArchiveBenchTree& LargeTree() {
  static const ArchiveBenchTree tree = [] {
    ArchiveBenchTree t{BenchDataFile("ostrel-archive-large")};
    DeleteDirectoryTreeIfExists(t.root);
    CreateDirectoryAt(t.root);
    for (int f = 0; f < 4; ++f) {
      WriteMixedData(FileLocation::Join(t.root, StringRange("large" + std::to_string(f) + ".bin")), 128ull << 20,
                     static_cast<std::uint32_t>(f));
      ++t.files;
      t.bytes += 128ull << 20;
    }
    return t;
  }();
  return tree;
}

// Two files of 256 MiB of random bytes, which deflate stores as they are: what the content files of
// site archives are (compressed already).
const ArchiveBenchTree& StoredTree() {
  static const ArchiveBenchTree tree = [] {
    ArchiveBenchTree t{BenchDataFile("ostrel-archive-stored")};
    DeleteDirectoryTreeIfExists(t.root);
    CreateDirectoryAt(t.root);
    std::mt19937_64 random(11);
    std::string piece(1u << 20, '\0');
    for (int f = 0; f < 2; ++f) {
      FileWritingPath file(FileLocation::Join(t.root, StringRange("stored" + std::to_string(f) + ".bin")),
                           FileWritingPath::Way::OpenTruncate);
      FileWriter writer(file, 0);
      for (int mib = 0; mib < 256; ++mib) {
        for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
          const std::uint64_t r = random();
          std::memcpy(piece.data() + i, &r, 8);
        }
        writer.Write(piece.data(), piece.data() + piece.size());
      }
      ++t.files;
      t.bytes += 256ull << 20;
    }
    return t;
  }();
  return tree;
}

void PackFolder(ArchiveWriter& writer, const FileLocation& folder, const std::string& prefix) {
  for (FileLoop loop(folder, LiteralRange("*")); loop.HasItem(); loop.Next()) {
    const FileItem item = loop.Current();
    const std::string name = prefix + item.FindData().name.Str();
    if (item.FindData().attributes & kFileAttributeDirectory) {
      writer.AddFile(item.Location(), StringRange(name + "\\"), item.WriteTime());
      PackFolder(writer, item.Location(), name + "\\");
    } else {
      writer.AddFile(item.Location(), StringRange(name), item.WriteTime());
    }
  }
}

FileLocation PackTree(const ArchiveBenchTree& tree, const char* name) {
  const FileLocation archive = BenchDataFile(name);
  FileWritingPath file(archive, FileWritingPath::Way::OpenTruncate);
  ArchiveWriter writer(file);
  PackFolder(writer, tree.root, "");
  writer.End();
  file.Close();
  return archive;
}

void Report(benchmark::State& state, const ArchiveBenchTree& tree) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree.bytes));
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * tree.files), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void Pack(benchmark::State& state, const ArchiveBenchTree& tree) {
  for (auto _ : state) PackTree(tree, "ostrel-archive.ar");
  Report(state, tree);
}

void Extract(benchmark::State& state, const ArchiveBenchTree& tree) {
  const FileLocation archive = PackTree(tree, "ostrel-archive.ar");
  for (auto _ : state) {
    state.PauseTiming();
    const FileLocation target = BenchDataFile("ostrel-archive-out");
    DeleteDirectoryTreeIfExists(target);
    CreateDirectoryAt(target);
    state.ResumeTiming();
    ExtractArchive(archive, target, 0);
  }
  Report(state, tree);
  DeleteDirectoryTreeIfExists(BenchDataFile("ostrel-archive-out"));
}

// An archive read whole on one thread, as the import checks each site archive while it writes it
// out: inflated, its Adler-32 and CRC-32 held against the content, its entries read to the end
// marker. From the system's file cache, so this is the checking's own pace.
void CheckWhole(benchmark::State& state, const ArchiveBenchTree& tree, const char* name) {
  const FileLocation archive = PackTree(tree, name);
  const std::uint64_t size = FileReadingPath(archive).Size();
  for (auto _ : state) {
    FileReadingPath file(archive);
    FileReader reader(file, 0);
    const ArchiveCheck check = CheckArchive(reader, LiteralRange("Manifest"), 65536, ExpansionLimits());
    if (!check.fault.empty()) state.SkipWithError(check.fault.c_str());
  }
  Report(state, tree);
  state.counters["archive_MiB"] = static_cast<double>(size) / (1 << 20);
  DeleteFileIfExists(archive);
}

void BM_ArchivePackSmallFiles(benchmark::State& state) { Pack(state, SmallTree()); }
void BM_ArchiveExtractSmallFiles(benchmark::State& state) { Extract(state, SmallTree()); }
void BM_ArchivePackLargeFiles(benchmark::State& state) { Pack(state, LargeTree()); }
void BM_ArchiveExtractLargeFiles(benchmark::State& state) { Extract(state, LargeTree()); }
BENCHMARK(BM_ArchivePackSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ArchiveExtractSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ArchivePackLargeFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ArchiveExtractLargeFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
void BM_ArchiveCheckStored(benchmark::State& state) { CheckWhole(state, StoredTree(), "ostrel-check-stored.ar"); }
void BM_ArchiveCheckMixed(benchmark::State& state) { CheckWhole(state, LargeTree(), "ostrel-check-mixed.ar"); }
BENCHMARK(BM_ArchiveCheckStored)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ArchiveCheckMixed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
