// The own HTTP client against libcurl on one large file served by nginx (bench/own_client_bench.sh
// starts it and names the URL in OSTREL_BENCH_URL), and the resume check of a large work file
// (OSTREL_BENCH_WORK names a folder; the work file and its block hashes are made there once, outside
// the timing). Each fetch writes the body to a file in OSTREL_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "download/DownloadItem.h"
#include "download/HttpRestartableHandler.h"
#include "http/SocketHttpClient.h"
#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
#include "platform/Sockets.h"
#include "signing/OpenSSLStartup.h"

namespace {

// A variable that is unset or empty gives the fallback.
std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Empty when OSTREL_BENCH_URL is unset, which each fetch benchmark turns into a skip.
std::string Url() { return EnvOr("OSTREL_BENCH_URL", ""); }
std::string OutputFolder() { return EnvOr("OSTREL_BENCH_DIR", "/tmp"); }

// Returns 0 when stat fails, for instance when the file is absent, so bytes processed then reads
// 0.
std::uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The static's initializer runs the three library setups once per process, whichever benchmark
// comes first.
void Prepare() {
  static const bool once = [] {
    InitializeOpenSSL(0);
    StartSocketSystem(0, 0);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)once;
}

// The client alone: every body byte goes straight into a file.
class PlainFileHandler : public HttpHandlerBase {
 public:
  // path_ is declared before writer_, so it is opened, truncating the target, before the writer is
  // built on it at offset 0.
  PlainFileHandler(std::string url, const std::string& target)
      : url_(std::move(url)), path_(FileLocation(ViewRange(target)), FileWritingPath::Way::OpenTruncate), writer_(path_, 0) {}
  AutoUString<UTF8> Url() override { return AutoUString<UTF8>(ViewRange(url_)); }
  void WriteRequestHeaders(HttpHeaderWriter&) override {}
  void ResponseHead(TextRange) override {}
  void SetStatus(std::uint32_t) override {}
  void SetContentLength(std::uint64_t) override {}
  void EndOfHead() override {}
  void BeginBody() override {}
  // Body bytes are written as they arrive; EndOfBody closes the file so its size can be read
  // afterwards.
  void BodyData(TextRange bytes) override { writer_.Write(bytes.begin(), bytes.end()); }
  void EndOfBody() override { path_.Close(); }
  void Status(TextRange) override {}
  void CheckInterruption() override {}

 private:
  std::string url_;
  FileWritingPath path_;
  FileWriter writer_;
};

void BM_OwnClientToFile(benchmark::State& state) {
  Prepare();
  if (Url().empty()) return state.SkipWithError("OSTREL_BENCH_URL is not set");
  const std::string target = OutputFolder() + "/ostrel-own-client.bin";
  for (auto _ : state) {
    PlainFileHandler handler(Url(), target);
    DownloadConnectionSettings settings;
    FetchWithSocketClient(handler, settings, 600000000, true);
  }
  // Bytes processed come from the size of the file left on disk, not from a count kept during the
  // fetch.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileSize(target)));
  ::unlink(target.c_str());
}
BENCHMARK(BM_OwnClientToFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The download path of the base job: work file, a SHA-256 per 10,000-byte block into the hash file,
// the rename onto the final name (no whole-file digest: the item states none).
void BM_OwnClientResumable(benchmark::State& state) {
  Prepare();
  if (Url().empty()) return state.SkipWithError("OSTREL_BENCH_URL is not set");
  const std::string folder = OutputFolder();
  const std::string target = folder + "/ostrel-own-resumable.bin";
  DownloadSpec item;
  for (auto _ : state) {
    ::unlink(target.c_str());
    HttpRestartableHandler handler;
    handler.Setup(item, ViewRange(Url()), FileLocation(ViewRange(folder)), LiteralRange("ostrel-own-resumable.bin"), 0, 0,
                  TextRange(), false, 0, 0, 0, false, 0, 0);
    // PrepareResume is called before the fetch, as the download path does.
    handler.PrepareResume();
    DownloadConnectionSettings settings;
    FetchWithSocketClient(handler, settings, 600000000, true);
    // An incomplete transfer stops the benchmark with an error instead of reporting a rate.
    if (!handler.IsComplete()) return state.SkipWithError("incomplete");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileSize(target)));
  ::unlink(target.c_str());
}
BENCHMARK(BM_OwnClientResumable)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The write callback returns bytes written; libcurl treats any count short of size * count as a
// write error and aborts the transfer.
std::size_t CurlWriteToFile(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

void BM_CurlToFile(benchmark::State& state) {
  Prepare();
  if (Url().empty()) return state.SkipWithError("OSTREL_BENCH_URL is not set");
  const std::string target = OutputFolder() + "/ostrel-curl.bin";
  for (auto _ : state) {
    std::FILE* file = std::fopen(target.c_str(), "wb");
    CURL* easy = curl_easy_init();
    // libcurl copies string options, so the temporary returned by Url() may go away after this
    // call.
    curl_easy_setopt(easy, CURLOPT_URL, Url().c_str());
    // Stops libcurl from using signals for its timeouts.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlWriteToFile);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    std::fclose(file);
    // The handle and the file are released before this early return.
    if (code != CURLE_OK) return state.SkipWithError(curl_easy_strerror(code));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileSize(target)));
  ::unlink(target.c_str());
}
BENCHMARK(BM_CurlToFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A work file of OSTREL_BENCH_WORK_MB MiB (default 4096) of pseudo-random bytes and its hash file,
// made once: what an interrupted download of that size leaves behind.
std::string MakeWorkFile(const std::string& folder) {
  // Megabytes shifted by 20 give bytes: the default 4096 gives 4,294,967,296.
  const std::uint64_t size = std::strtoull(EnvOr("OSTREL_BENCH_WORK_MB", "4096").c_str(), nullptr, 10) << 20;
  const std::string work = folder + "/big.bin_tmp";
  const std::string hashes = folder + "/big.bin_hash";
  // The files are reused when their sizes match: a 64-byte header record plus one 64-byte record
  // per full 10,000-byte block; for 4 GiB that is 429,496 full blocks and 27,487,808 bytes of
  // hashes.
  if (FileSize(work) == size && FileSize(hashes) == 64 + 64 * (size / 10000)) return work;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(work.c_str(), "wb"), &std::fclose);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> hash(std::fopen(hashes.c_str(), "wb"), &std::fclose);
  // The header record is "hash2.0" followed by zero bytes up to 64.
  char record[64] = "hash2.0";
  std::fwrite(record, 1, 64, hash.get());
  std::string block(10000, '\0');
  // A fixed seed, so the same bytes are made on every run.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    for (std::size_t i = 0; i < n; i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      // The final copy of a short last block takes fewer than 8 bytes, so nothing is written past
      // n.
      std::memcpy(&block[i], &state, std::min<std::size_t>(8, n - i));
    }
    std::fwrite(block.data(), 1, n, out.get());
    // Only full blocks get a hash record; the trailing partial block (7,296 bytes at 4 GiB) has
    // none, matching the size check above.
    if (n == block.size()) {
      // Each full block's SHA-256 goes into the record as 64 hex characters.
      unsigned char digest[32];
      unsigned int length = 0;
      EVP_Digest(block.data(), n, digest, &length, EVP_sha256(), nullptr);
      for (int i = 0; i < 32; ++i) std::snprintf(record + 2 * i, 3, "%02x", digest[i]);
      std::fwrite(record, 1, 64, hash.get());
    }
  }
  return work;
}

// No network is used: only PrepareResume runs, against the work file and hash file made for
// "big.bin", and the URL is never fetched.
void BM_ResumeVerify(benchmark::State& state) {
  Prepare();
  const std::string folder = EnvOr("OSTREL_BENCH_WORK", "");
  if (folder.empty()) return state.SkipWithError("OSTREL_BENCH_WORK is not set");
  const std::string work = MakeWorkFile(folder);
  DownloadSpec item;
  std::uint64_t verified = 0;
  for (auto _ : state) {
    HttpRestartableHandler handler;
    handler.Setup(item, LiteralRange("http://127.0.0.1/"), FileLocation(ViewRange(folder)), LiteralRange("big.bin"), 0, 0,
                  TextRange(), false, 0, 0, 0, false, 0, 0);
    handler.PrepareResume();
    verified = handler.ReceivedSize();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileSize(work)));
  // The verified size is reported in MiB, dividing by 1,048,576.
  state.counters["verified_MiB"] = static_cast<double>(verified) / 1048576.0;
}
BENCHMARK(BM_ResumeVerify)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
