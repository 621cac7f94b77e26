// Reading a compressed directory list of 100,000 entries: entries per second, and the peak memory
// of the process after the read (reported as a counter; the list itself holds every entry).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "content/FileListReader.h"
#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
#include "text/CompressedFile.h"

namespace {

constexpr int kEntries = 100000;

std::string MakeListDocument() {
  std::string doc = "Content-Type: multipart/x-directory2; boundary=\"B\"\r\nVersion: 12\r\nSource-Versions: 5\r\n\r\n";
  // Reserves an estimate of 330 bytes per entry, so the string is sized once up front.
  doc.reserve(static_cast<std::size_t>(kEntries) * 330);
  for (int i = 0; i < kEntries; ++i) {
    const std::string n = std::to_string(i);
    doc += "--B\r\nContent-Type: text/plain\r\n\r\nURL: http://content.example.invalid/files/file" + n +
           ".bin\r\nName: file" + n + ".bin\r\nType: FILE\r\nModified: Tue, 05 Mar 2024 14:03:22 +0000\r\nSize: " + n +
           "\r\nSHA1: 00112233445566778899aabbccddeeff00112233\r\nhashinfo: sha256, " + std::string(64, 'a') +
           "\r\nCreation-Versions: 5\r\n";
  }
  return doc + "--B--\r\n";
}

std::string WriteCompressedList() {
  // The static path makes only the first call write the file; later calls return the same path.
  static std::string path;
  if (!path.empty()) return path;
  char name[] = "/tmp/ostrel-filelist-bench-XXXXXX";
  // mkstemp creates a uniquely named empty file; only its name is kept, and the truncating write
  // below fills it.
  const int fd = ::mkstemp(name);
  ::close(fd);
  path = name;
  const std::string doc = MakeListDocument();
  FileWritingPath file(FileLocation(ViewRange(path)), FileWritingPath::Way::OpenTruncate);
  CompressedFileWriter writer;
  writer.Open(file);
  writer.Begin();
  // The whole document goes to the compressing writer in one Receive.
  writer.Receive(doc.data(), doc.data() + doc.size());
  writer.End();
  // The lambda captures nothing yet can use path, since path is static; the file is removed at
  // process exit.
  std::atexit([] { ::unlink(path.c_str()); });
  return path;
}

void BM_ReadCompressedList(benchmark::State& state) {
  const FileLocation location(ViewRange(WriteCompressedList()));
  std::size_t entries = 0;
  for (auto _ : state) {
    STDFileList list;
    // A new list each pass, so every parse starts empty and Count is that read's entries.
    ParseFileListFile(location, 0, list);
    entries = list.Count();
    benchmark::DoNotOptimize(entries);
  }
  // Items use the entry count of the last pass times the number of passes.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(entries));
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB; the peak covers the whole
  // process, the building of the document included.
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ReadCompressedList)->Unit(benchmark::kMillisecond)->Iterations(3);

// A list of a million tiny entries (URL, name, type, date), written in pieces so that making it
// leaves no mark on the peak RSS. Run alone (--benchmark_filter=Tiny) so the peak is this read's.
constexpr int kTinyEntries = 1000000;

// The document is handed over in pieces of just over 60,000 bytes, so it is never held whole in
// memory.
std::string WriteTinyList(std::uint64_t& documentBytes, std::uint64_t& textBytes) {
  char name[] = "/tmp/ostrel-tinylist-bench-XXXXXX";
  const int fd = ::mkstemp(name);
  ::close(fd);
  const std::string path = name;
  FileWritingPath file(FileLocation(ViewRange(path)), FileWritingPath::Way::OpenTruncate);
  CompressedFileWriter writer;
  writer.Open(file);
  writer.Begin();
  std::string piece = "Content-Type: multipart/x-directory2; boundary=\"B\"\r\nVersion: 3\r\n\r\n";
  documentBytes = textBytes = 0;
  for (int i = 0; i < kTinyEntries; ++i) {
    const std::string n = std::to_string(i);
    piece += "--B\r\n\r\nURL: http://h/f" + n + "\r\nName: f" + n +
             "\r\nType: FILE\r\nModified: Tue, 05 Mar 2024 14:03:22 +0000\r\n";
    // Sums per-entry text lengths, such as 1 + n.size() for the name and 4 for FILE, used below to
    // split the memory per entry.
    textBytes += (9 + n.size()) + (1 + n.size()) + 4;  // url, file name, type
    if (piece.size() > 60000) {
      writer.Receive(piece.data(), piece.data() + piece.size());
      documentBytes += piece.size();
      piece.clear();
    }
  }
  // The closing boundary joins the last piece, so the final Receive always has at least those
  // bytes.
  piece += "--B--\r\n";
  writer.Receive(piece.data(), piece.data() + piece.size());
  documentBytes += piece.size();
  writer.End();
  return path;
}

long PeakRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_ReadTinyList(benchmark::State& state) {
  std::uint64_t documentBytes = 0, textBytes = 0;
  const std::string path = WriteTinyList(documentBytes, textBytes);
  const FileLocation location(ViewRange(path));
  // Taken after writing, so the difference below is only the growth of the peak that the read
  // caused; if writing had peaked higher, the difference would be zero.
  const long before = PeakRssKiB();
  std::size_t entries = 0;
  for (auto _ : state) {
    STDFileList list;
    ParseFileListFile(location, 0, list);
    entries = list.Count();
    benchmark::DoNotOptimize(entries);
  }
  const long after = PeakRssKiB();
  // The compressed size is read before the file is unlinked.
  const std::uint64_t fileBytes = FileReadingPath(location).Size();
  ::unlink(path.c_str());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(entries));
  // Peak growth in bytes per entry: 100 MiB of growth over 1,000,000 entries gives about 105
  // bytes.
  const double perEntry = static_cast<double>(after - before) * 1024.0 / static_cast<double>(entries);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["file_MiB"] = static_cast<double>(fileBytes) / 1048576.0;
  state.counters["document_MiB"] = static_cast<double>(documentBytes) / 1048576.0;
  state.counters["peak_rss_MiB"] = static_cast<double>(after) / 1024.0;
  state.counters["read_rss_MiB"] = static_cast<double>(after - before) / 1024.0;
  state.counters["bytes_per_entry"] = perEntry;
  // Takes away the average per-entry text bytes, leaving the cost per entry beyond those texts.
  state.counters["beyond_texts"] = perEntry - static_cast<double>(textBytes) / static_cast<double>(entries);
}
// One pass, so the peak reflects a single list held in memory.
BENCHMARK(BM_ReadTinyList)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
