// Signing a 10 MB text as a multipart/signed message with SHA-1, SHA-256 and SHA-384 SignerInfos
// (MakeSignedMessageBy, the message written to a file) beside `openssl cms -sign` of the same file
// with the same key: once per digest (openssl signs with one digest per run) and once with SHA-384
// alone. Both canonicalise the LF line ends to CR LF. The key, certificate and text are made once
// per run in a temporary folder (size from SIGN_BENCH_MB, default 10).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/FileLocation.h"
#include "signing/BIOWrappers.h"
#include "signing/CertificateText.h"
#include "signing/OpenSSLStartup.h"
#include "signing/SignedMessageWriter.h"
#include "signing/X509Certificates.h"

namespace {

// Holds the temporary folder, the content file, the certificate and key files, and the content
// text in memory. The in-memory text is what our signer gets, and the file holds the same bytes
// for openssl.
struct SignBenchFiles {
  std::filesystem::path folder;
  std::filesystem::path content;
  std::filesystem::path certificate;
  std::filesystem::path key;
  std::string text;

  SignBenchFiles() {
    folder = std::filesystem::temp_directory_path() / "ostrel-sign-bench";
    std::filesystem::create_directories(folder);
    certificate = folder / "signer.pem";
    key = folder / "signer.key";
    // Makes a self-signed RSA 2048 certificate and an unencrypted key (-nodes) with one openssl
    // call, discarding its stderr.
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj '/O=Bench/CN=Signer' -keyout '" +
                             key.string() + "' -out '" + certificate.string() + "' 2>/dev/null";
    // A failed key generation ends the whole process, not only one benchmark.
    if (std::system(make.c_str()) != 0) std::abort();
    const char* mb = std::getenv("SIGN_BENCH_MB");
    // The size is given in MiB and shifted to bytes, so the default 10 gives 10485760 bytes. A
    // value strtoull cannot read gives 0, and the text stays empty.
    const std::size_t size = (mb ? std::strtoull(mb, nullptr, 10) : 10) << 20;
    const std::string line = "Line of a content message that is signed, with some text to fill it up: 0123456789\n";
    // The loop appends whole lines until the size is reached, so the text can overshoot by less
    // than one line; the reserve covers that overshoot.
    text.reserve(size + line.size());
    while (text.size() < size) text += line;
    content = folder / "content.txt";
    // The file is written in binary so its LF line ends reach openssl unchanged; both signers then
    // turn them into CR LF themselves.
    std::ofstream(content, std::ios::binary) << text;
  }
  ~SignBenchFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// Built on the first call, which is before each benchmark's timed loop, so key generation and text
// filling are never timed. It is destroyed at exit, which removes the folder.
SignBenchFiles& Files() {
  static SignBenchFiles files;
  return files;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void BM_MakeSignedMessageThreeDigests(benchmark::State& state) {
  // All parsing of the certificate and key happens here, before the loop, so only signing and
  // writing the message are timed.
  InitializeOpenSSL(0);
  SignBenchFiles& files = Files();
  const std::string pem = ReadFile(files.certificate);
  const X509Ptr certificate = ReadX509FromPEMText(TextRange(pem.data(), pem.data() + pem.size()));
  const std::string keyText = ReadFile(files.key);
  const BioPtr keyBio = NewMemoryBIO(TextRange(keyText.data(), keyText.data() + keyText.size()));
  const PrivateKeyPtr key = ReadPrivateKey(keyBio.get(), TextRange());
  const std::filesystem::path out = files.folder / "ours.eml";
  for (auto _ : state) {
    // Each iteration signs the whole text once with three SignerInfos and writes the result over
    // ours.eml. The file write is timed, as openssl's -out is.
    const AutoUString<UTF8> message =
        MakeSignedMessageBy(TextRange(files.text.data(), files.text.data() + files.text.size()), certificate.get(),
                            key.get(), nullptr, TextRange(), false, DigestNidSet(kNidSHA1, kNidSHA256, kNidSHA384), nullptr);
    std::ofstream(out, std::ios::binary).write(message.data(), static_cast<std::streamsize>(message.Length()));
  }
  // Counts the text once per iteration, not once per digest, so the figure compares directly with
  // the three-process openssl benchmark, which counts the same way.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(files.text.size()));
}

// Each call is a separate process that reads the key, certificate and content from disk again and
// overwrites openssl.eml. A failing command aborts the process.
void RunOpenSSL(const SignBenchFiles& files, const char* digest) {
  const std::string command = "openssl cms -sign -in '" + files.content.string() + "' -signer '" +
                              files.certificate.string() + "' -inkey '" + files.key.string() + "' -md " + digest +
                              " -out '" + (files.folder / "openssl.eml").string() + "'";
  if (std::system(command.c_str()) != 0) std::abort();
}

void BM_OpenSSLCmsSignOnePerDigest(benchmark::State& state) {
  SignBenchFiles& files = Files();
  for (auto _ : state) {
    // Three processes per iteration, one per digest, since openssl cms takes a single -md per run.
    for (const char* digest : {"sha1", "sha256", "sha384"}) RunOpenSSL(files, digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(files.text.size()));
}

void BM_OpenSSLCmsSignSHA384(benchmark::State& state) {
  SignBenchFiles& files = Files();
  for (auto _ : state) RunOpenSSL(files, "sha384");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(files.text.size()));
}

}  // namespace

// Real time is used because the openssl work runs in child processes, which the process CPU clock
// would not count.
BENCHMARK(BM_MakeSignedMessageThreeDigests)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSSLCmsSignOnePerDigest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSSLCmsSignSHA384)->Unit(benchmark::kMillisecond)->UseRealTime();
