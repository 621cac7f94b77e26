// SHA-1, SHA-256 and SHA-512 of one large file in a single read (HashFileMulti) beside three
// separate `openssl dgst` runs over the same file, and the cost of the message-digest BIO path of
// OpenSSLHashReceiver over raw EVP calls on the same bytes. The in-process limit of the single read
// is three raw EVP digests updated from the same 4096-byte buffers in one pass over the file.
//
// The file is made once per run in the temporary folder (size from DIGEST_BENCH_MB, default 1024)
// and removed at exit; both file cases read it from the page cache after the first pass.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/FileLocation.h"
#include "signing/Digests.h"
#include "signing/OpenSSLStartup.h"

namespace {

std::vector<char> DigestBenchData(std::size_t n) {
  std::vector<char> data(n);
  RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(n));
  return data;
}

struct DigestBenchFile {
  std::filesystem::path path;
  std::uint64_t size = 0;

  DigestBenchFile() {
    const char* mb = std::getenv("DIGEST_BENCH_MB");
    size = (mb ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
    path = std::filesystem::temp_directory_path() / ("digest-bench-" + std::to_string(size) + ".bin");
    const std::vector<char> block = DigestBenchData(1 << 20);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint64_t written = 0; written < size; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
    }
  }
  ~DigestBenchFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

DigestBenchFile& BenchFile() {
  static DigestBenchFile file;
  return file;
}

void BM_HashFileMultiThree(benchmark::State& state) {
  InitializeOpenSSL(0);
  const FileLocation file(std::string_view(BenchFile().path.string()));
  HashSet hashes;
  for (auto _ : state) {
    HashFileMulti(file, DigestNidSet(kNidSHA1, kNidSHA256, kNidSHA512), hashes);
    benchmark::DoNotOptimize(hashes.GetReceiver(kNidSHA512)->GetHash());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BenchFile().size));
}

void BM_ThreeOpenSSLDgstRuns(benchmark::State& state) {
  const std::string path = BenchFile().path.string();
  for (auto _ : state) {
    for (const char* algorithm : {"sha1", "sha256", "sha512"}) {
      const std::string command = std::string("openssl dgst -") + algorithm + " -r '" + path + "' > /dev/null";
      if (std::system(command.c_str()) != 0) state.SkipWithError("openssl dgst failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BenchFile().size));
}

// In-memory bytes in 4096-byte pieces, the block size of the file reader.
constexpr std::size_t kPiece = 4096;

// What HashFileMulti can at best come to: the same read size, the same three digests, no layers.
void BM_ThreeRawEvpOnePass(benchmark::State& state) {
  InitializeOpenSSL(0);
  const std::string path = BenchFile().path.string();
  const EVP_MD* algorithms[] = {EVP_sha1(), EVP_sha256(), EVP_sha512()};
  EVP_MD_CTX* contexts[3] = {EVP_MD_CTX_new(), EVP_MD_CTX_new(), EVP_MD_CTX_new()};
  std::vector<char> buffer(kPiece);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      state.SkipWithError("cannot open the file");
      break;
    }
    std::setvbuf(f, nullptr, _IONBF, 0);  // one read system call per piece, as the file reader makes
    for (int i = 0; i < 3; ++i) EVP_DigestInit_ex(contexts[i], algorithms[i], nullptr);
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;) {
      for (EVP_MD_CTX* context : contexts) EVP_DigestUpdate(context, buffer.data(), n);
    }
    for (EVP_MD_CTX* context : contexts) EVP_DigestFinal_ex(context, digest, &length);
    std::fclose(f);
    benchmark::DoNotOptimize(digest);
  }
  for (EVP_MD_CTX* context : contexts) EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BenchFile().size));
}

void BM_Sha256ThroughMdBio(benchmark::State& state) {
  InitializeOpenSSL(0);
  const auto data = DigestBenchData(static_cast<std::size_t>(state.range(0)));
  OpenSSLHashReceiver receiver(GetSHA256Digest());
  for (auto _ : state) {
    receiver.Begin();
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      receiver.Receive(data.data() + at, data.data() + std::min(at + kPiece, data.size()));
    }
    receiver.End();
    benchmark::DoNotOptimize(receiver.GetHash());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256RawEvp(benchmark::State& state) {
  InitializeOpenSSL(0);
  const auto data = DigestBenchData(static_cast<std::size_t>(state.range(0)));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      EVP_DigestUpdate(context, data.data() + at, std::min(kPiece, data.size() - at));
    }
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_HashFileMultiThree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreeRawEvpOnePass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreeOpenSSLDgstRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256ThroughMdBio)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_Sha256RawEvp)->Arg(64 << 10)->Arg(16 << 20);
