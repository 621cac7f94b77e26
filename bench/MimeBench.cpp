// Reading a large multipart/digest the way the content reader does: LineMaker over MessageMaker over
// MessagePartMaker. Two clients: one splits the digest and ignores the leaves (the chain's own cost),
// one keeps every message's header fields and body text in memory, as Python's email parser does when
// it builds its message tree; Python's parser over the same file is the reference for the second.
// Reports MB/s and heap allocations per message.

// The counting operator new below pairs malloc with free; once inlined, GCC takes that pairing for
// a mismatch between operator new and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BenchMime.h"
#include "platform/FileLocation.h"
#include "platform/FileSystem.h"
#include "signing/MimeEvents.h"
#include "signing/MimeHeaders.h"
#include "signing/MimeMultipart.h"

namespace {
std::size_t gAllocations = 0;
}

void* operator new(std::size_t size) {
  ++gAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kMessages = 100000;
constexpr std::size_t kBodyLines = 24;
const char kBoundary[] = "digest-boundary-7a1f";

// About 2 KB per message: the headers of a content message and a body of 70-byte lines.
std::string DigestMessage(int n) {
  std::string m;
  m.reserve(2100);
  const std::string id = std::to_string(n);
  m += "--";
  m += kBoundary;
  m += "\r\nFrom: Content Server <content@example.invalid>\r\nSubject: Fixlet message number " + id +
       "\r\nDate: Sun, 13 Dec 2026 14:20:43 +0000\r\nMessage-ID: <" + id +
       "@content.example.invalid>\r\nContent-Type: text/plain; charset=us-ascii\r\n"
       "X-Tovrel-Type: Tovrel\r\nX-Tovrel-ID: " + id +
       "\r\nX-Tovrel-Relevance: exists file \"c:\\windows\\system32\\example.dll\" whose (version of it <\r\n"
       "\t\"10.0.19041." + id + "\")\r\n\r\n";
  for (std::size_t i = 0; i < kBodyLines; ++i) {
    m += "Body line ";
    m += std::to_string(i);
    m += " of message ";
    m += id;
    m.append(70 - 22 - id.size() - (i < 10 ? 1 : 2), 'x');
    m += "\r\n";
  }
  m.resize(m.size() - 2);  // the last break belongs to the next delimiter
  m += "\r\n";
  return m;
}

struct DigestFile {
  DigestFile() : location(MakeTempFileInTempFolder(LiteralRange("mimebench"))), path(location.Text().Str()) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    const std::string head = std::string("MIME-Version: 1.0\r\nContent-Type: multipart/digest; boundary=\"") +
                             kBoundary + "\"\r\n\r\nThis is a digest.\r\n";
    bytes += std::fwrite(head.data(), 1, head.size(), f);
    for (int i = 0; i < kMessages; ++i) {
      const std::string m = DigestMessage(i);
      bytes += std::fwrite(m.data(), 1, m.size(), f);
    }
    const std::string tail = std::string("--") + kBoundary + "--\r\n";
    bytes += std::fwrite(tail.data(), 1, tail.size(), f);
    std::fclose(f);
  }
  ~DigestFile() { DeleteFileIfExists(location); }
  FileLocation location;
  std::string path;
  std::size_t bytes = 0;
};

DigestFile& TheDigestFile() {
  static DigestFile file;
  return file;
}

using CountingClient = DigestCountingClient;

// The same events as CountingClient, but every message keeps its fields (name, value) and its body
// text, the way an object tree of the messages would: what Python's parser delivers.
class KeepingClient : public CountingClient {
 public:
  struct Message {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  };

  void BeginMessage(std::uint64_t offset) override {
    CountingClient::BeginMessage(offset);
    kept.emplace_back();
  }
  DataReceiver& Header(std::uint64_t offset, TextRange name) override {
    CountingClient::Header(offset, name);
    auto& field = kept.back().fields.emplace_back(std::string(name.View()), std::string());
    value.emplace(field.second);
    return *value;
  }
  LineReceiver& Body(std::uint64_t) override {
    body.target = &kept.back().body;
    return body;
  }

  struct BodyText : LineReceiver {
    void Begin(std::uint64_t) override {}
    void Receive(const char* begin, const char* end) override { target->append(begin, end); }
    void LineBreak(std::uint64_t, std::uint64_t) override { target->append("\r\n"); }
    void End(std::uint64_t) override {}
    std::string* target = nullptr;
  };

  std::vector<Message> kept;
  std::optional<StdStringAppender> value;
  BodyText body;
};

template <class Client>
void ReadDigestWith(benchmark::State& state) {
  DigestFile& file = TheDigestFile();
  std::size_t allocations = 0;
  std::size_t messageCount = 0;
  for (auto _ : state) {
    auto client = std::make_unique<Client>();
    MimeReadingChain chain(*client);
    const std::size_t before = gAllocations;
    chain.ReadFile(file.path);
    allocations = gAllocations - before;
    messageCount = client->messages;
    state.PauseTiming();  // freeing what the client kept is not part of the read
    client.reset();
    state.ResumeTiming();
  }
  if (messageCount != kMessages + 1) state.SkipWithError("wrong message count");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes));
  state.counters["messages"] = static_cast<double>(messageCount);
  state.counters["allocs_per_message"] = static_cast<double>(allocations) / static_cast<double>(messageCount);
}

void BM_ReadDigest(benchmark::State& state) { ReadDigestWith<CountingClient>(state); }
BENCHMARK(BM_ReadDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadDigestKeepingEverything(benchmark::State& state) { ReadDigestWith<KeepingClient>(state); }
BENCHMARK(BM_ReadDigestKeepingEverything)->Unit(benchmark::kMillisecond)->UseRealTime();

// Python's email parser over the same file, once; its MB/s is reported as a counter.
void BM_PythonEmailReference(benchmark::State& state) {
  if (std::getenv("OSTREL_BENCH_NO_PYTHON")) {
    state.SkipWithError("OSTREL_BENCH_NO_PYTHON is set");
    for (auto _ : state) {
    }
    return;
  }
  DigestFile& file = TheDigestFile();
  const std::string command = std::string("python3 ") + OSTREL_BENCH_DIR + "/mime_email_parse.py \"" + file.path + "\"";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("the Python reference failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes));
}
BENCHMARK(BM_PythonEmailReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
