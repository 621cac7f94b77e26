// The two operations of the isolated server, run as the operator runs them (the built OstrelTool, its
// own process), each against a reference on the same input in the same run:
//   - `-run` importing a response of about 2 GiB of site archives (extracted into a work folder,
//     then moved into the inbox) against `cp` of the response to the same file system, with and
//     without a flush of the copy (the import flushes what it extracted before it moves it), and `dd`
//     in 64 KiB blocks;
//   - `-remotedir` writing the request for 10,000 sites against `psql -At` of the same two queries
//     (the sites procedure and the web-console sites) into a file.
// Needs the server and the environment that bench/server_roads_bench.sh sets up: run it through that
// script. OSTREL_BENCH_RESPONSE_MB sets the response size (default 2048).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "BenchData.h"
#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
#include "platform/RegistryAccess.h"
#include "text/Archive.h"

namespace fs = std::filesystem;

namespace {

constexpr char kScript[] = "bench/server_roads_bench.sh";
constexpr int kSites = 10000;  // the rows the script puts into the sites procedure's table
constexpr std::uint64_t kSiteArchiveMiB = 128;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') throw std::runtime_error(std::string("run through ") + kScript);
  return value;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Runs a shell command and gives its wall time in seconds; a failure stops the benchmark.
double TimedCommand(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Incompressible bytes, as the content files inside a site archive are (compressed already).
void WriteRandomFile(const std::string& path, std::uint64_t size, std::uint32_t seed) {
  std::mt19937_64 random(seed);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + path);
  std::string piece(1u << 20, '\0');
  for (std::uint64_t done = 0; done < size;) {
    for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
      const std::uint64_t r = random();
      std::memcpy(piece.data() + i, &r, 8);
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
    if (std::fwrite(piece.data(), 1, n, out) != n) throw std::runtime_error("cannot write " + path);
    done += n;
  }
  if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + path);
}

// The server side: the tool in a folder of its own, the registry naming the database and the mirror
// folder, the inbox, a work folder for the import, the medium for the request; all in one folder on
// the benchmark file system, removed at exit.
class ServerSide {
 public:
  ServerSide() {
    const auto facts = ServerDbFacts(kScript);
    std::string pattern = BenchDataFolder().Text().Str() + "/ostrel-server-roads-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    fs::create_directories(root + "/tool");
    fs::create_directories(Inbox());
    fs::create_directories(root + "/work");
    fs::create_directories(root + "/medium");
    fs::copy_file(Env("OSTREL_BENCH_TOOL"), Tool(), fs::copy_options::overwrite_existing);

    const TextRange databaseKey = LiteralRange("SOFTWARE\\Morvex\\Dezovuvuve Revadu\\Database");
    const std::string password = facts.at("SERVERDB_BRACED_PASSWORD");
    const std::string mirror = root + "/mirror";
    if (!WriteRegString(HiveLocalMachine(), databaseKey, LiteralRange("DSN"), LiteralRange("ostrel_bench")) ||
        !WriteRegString(HiveLocalMachine(), databaseKey, LiteralRange("User"), LiteralRange("ostrel")) ||
        !WriteRegString(HiveLocalMachine(), databaseKey, LiteralRange("Password"), StringRange(password)) ||
        !WriteRegString(HiveLocalMachine(), LiteralRange("SOFTWARE\\Morvex\\Dezovuvuve Revadu\\GlobalOptions"),
                        LiteralRange("MirrorServerDirectory"), StringRange(mirror)))
      throw std::runtime_error("cannot write the registry file OSTREL_REGISTRY");
  }
  ~ServerSide() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::string Tool() const { return root + "/tool/OstrelTool"; }
  std::string Inbox() const { return root + "/mirror/inbox"; }
  // The tool's output of the last run, for the error message of a failed one.
  std::string Log() const { return root + "/tool.log"; }

  std::string root;
};

ServerSide& Server() {
  static ServerSide server;
  return server;
}

// A response of site archives of kSiteArchiveMiB each (Manifest and one content file of random
// bytes), written once; each round imports a copy of it, on disk before the round starts, as the
// import deletes the response (and a deletion that hands blocks back to the disk takes time).
struct Response {
  Response() {
    ServerSide& server = Server();
    const char* mb = std::getenv("OSTREL_BENCH_RESPONSE_MB");
    const std::uint64_t totalMiB = mb != nullptr ? std::strtoull(mb, nullptr, 10) : 2048;
    const std::string sources = server.root + "/sources";
    fs::create_directories(sources);
    kept = server.root + "/response.kept";
    FileWritingPath file(FileLocation(std::string_view(kept)), FileWritingPath::Way::OpenTruncate);
    ArchiveWriter response(file);
    response.SetDurable(false);
    for (std::uint64_t i = 0; i * kSiteArchiveMiB < totalMiB; ++i) {
      const std::string name = "archive_" + std::to_string(1000 + i);
      const std::string manifest = sources + "/Manifest";
      const std::string payload = sources + "/content";
      const std::string site = sources + "/" + name;
      {
        std::FILE* out = std::fopen(manifest.c_str(), "wb");
        const std::string text = "0\n7\nhttp://sync.example.invalid/cgi-bin/qxgather/site" + std::to_string(i) + "\n";
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
      }
      WriteRandomFile(payload, std::min(kSiteArchiveMiB, totalMiB - i * kSiteArchiveMiB) << 20,
                      static_cast<std::uint32_t>(i + 1));
      {
        FileWritingPath siteFile(FileLocation(std::string_view(site)), FileWritingPath::Way::OpenTruncate);
        ArchiveWriter archive(siteFile);
        archive.SetDurable(false);
        archive.AddFile(FileLocation(std::string_view(manifest)), LiteralRange("Manifest"), 0);
        archive.AddFile(FileLocation(std::string_view(payload)), LiteralRange("content.tvf"), 0);
        archive.End();
        siteFile.Close();
      }
      response.AddFile(FileLocation(std::string_view(site)), StringRange(name), 0);
      fs::remove(site);
      fs::remove(payload);
      ++archives;
    }
    response.End();
    file.Close();
    fs::remove_all(sources);
    bytes = fs::file_size(kept);
  }
  ~Response() {
    std::error_code ignored;
    fs::remove(kept, ignored);
  }
  std::string kept;
  std::uint64_t bytes = 0;
  std::size_t archives = 0;
};

Response& TheResponse() {
  static Response response;
  return response;
}

// A failed step ends the benchmark with its message; the statics still clean up at exit.
void Guarded(benchmark::State& state, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void EmptyInbox(const ServerSide& server, std::size_t expected) {
  std::size_t moved = 0;
  for (const auto& entry : fs::directory_iterator(server.Inbox())) {
    fs::remove(entry.path());
    ++moved;
  }
  if (moved != expected) throw std::runtime_error("the import moved " + std::to_string(moved) + " archives");
}

void RunImportResponse(benchmark::State& state) {
  ServerSide& server = Server();
  Response& response = TheResponse();
  const std::string target = server.root + "/tool/OstrelResponse";
  const std::string command = "cd " + Quoted(server.root + "/tool") + " && ./OstrelTool -run -temp " +
                              Quoted(server.root + "/work") + " >" + Quoted(server.Log()) + " 2>&1";
  for (auto _ : state) {
    TimedCommand("cp " + Quoted(response.kept) + " " + Quoted(target) + " && sync " + Quoted(target));
    double seconds = 0;
    try {
      seconds = TimedCommand(command);
    } catch (...) {
      std::system(("cat " + Quoted(server.Log()) + " >&2").c_str());
      throw;
    }
    state.SetIterationTime(seconds);
    if (fs::exists(target)) throw std::runtime_error("the import kept the response");
    EmptyInbox(server, response.archives);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.bytes));
  state.counters["archives"] = static_cast<double>(response.archives);
  state.counters["response_MiB"] = static_cast<double>(response.bytes) / (1 << 20);
}

// The same response copied to the same file system: `cp` (which copies inside the kernel), `cp`
// with the copy flushed, and `dd` in 64 KiB blocks (through a buffer of its own, as the import writes).
enum class Copy { Cp, CpSync, Dd };
void CopyResponse(benchmark::State& state, Copy way) {
  ServerSide& server = Server();
  Response& response = TheResponse();
  const std::string copy = server.root + "/work/response.copy";
  const std::string command =
      way == Copy::Dd ? "dd if=" + Quoted(response.kept) + " of=" + Quoted(copy) + " bs=64k status=none"
                      : "cp " + Quoted(response.kept) + " " + Quoted(copy) +
                            (way == Copy::CpSync ? " && sync " + Quoted(copy) : std::string());
  for (auto _ : state) {
    state.SetIterationTime(TimedCommand(command));
    fs::remove(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.bytes));
}

void RunCreateRequest(benchmark::State& state) {
  ServerSide& server = Server();
  const std::string request = server.root + "/medium/ostrel/OstrelRequest.xml";
  const std::string command = "cd " + Quoted(server.root + "/tool") + " && ./OstrelTool -remotedir " +
                              Quoted(server.root + "/medium") + " >" + Quoted(server.Log()) + " 2>&1";
  // The first run copies the tool beside the request; later runs find it there with the same bytes.
  TimedCommand(command);
  for (auto _ : state) state.SetIterationTime(TimedCommand(command));
  std::size_t sites = 0;
  std::FILE* in = std::fopen(request.c_str(), "rb");
  if (in == nullptr) throw std::runtime_error("no request written");
  std::string text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
  std::fclose(in);
  for (std::size_t at = text.find("<Site>"); at != std::string::npos; at = text.find("<Site>", at + 1)) ++sites;
  if (sites != kSites) throw std::runtime_error("the request names " + std::to_string(sites) + " sites");
  state.counters["sites/s"] = benchmark::Counter(static_cast<double>(kSites) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["request_KiB"] = static_cast<double>(text.size()) / 1024;
}

// psql over the same socket, the same two queries, rows into a file.
void RunPsqlReference(benchmark::State& state) {
  const auto facts = ServerDbFacts(kScript);
  const std::string out = Server().root + "/psql.out";
  const std::string command =
      "PGPASSWORD=" + Quoted(facts.at("SERVERDB_PASSWORD")) + " " + Quoted(facts.at("SERVERDB_BIN") + "/psql") +
      " -X -At -h " + Quoted(facts.at("SERVERDB_SOCKET")) +
      " -U ostrel -d ostrel_bench -c 'select * from fetch_sites(0::smallint)'"
      " -c 'select ID, URL, Name, Version, Masthead from WEBUI_SITES where IsDeleted = 0' >" +
      Quoted(out);
  for (auto _ : state) state.SetIterationTime(TimedCommand(command));
  state.counters["sites/s"] = benchmark::Counter(static_cast<double>(kSites) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void BM_ImportResponse(benchmark::State& state) { Guarded(state, [&] { RunImportResponse(state); }); }
void BM_CpReference(benchmark::State& state) { Guarded(state, [&] { CopyResponse(state, Copy::Cp); }); }
void BM_CpSyncReference(benchmark::State& state) { Guarded(state, [&] { CopyResponse(state, Copy::CpSync); }); }
void BM_DdReference(benchmark::State& state) { Guarded(state, [&] { CopyResponse(state, Copy::Dd); }); }
void BM_CreateRequest(benchmark::State& state) { Guarded(state, [&] { RunCreateRequest(state); }); }
void BM_PsqlReference(benchmark::State& state) { Guarded(state, [&] { RunPsqlReference(state); }); }

BENCHMARK(BM_ImportResponse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_CpReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_CpSyncReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_DdReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_CreateRequest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PsqlReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
