// Reading 20,000 action-site objects with large field lists through FetchActionSiteObjects (the
// DB2 text, through a DB2-named data source) against psql reading the same query, in one run, with
// the peak resident size after each round. Needs the server that
// bench/action_site_objects_bench.sh starts; run it through that script.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "BenchData.h"
#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Queries/ActionSiteObjects.h"
#include "text/XercesReader.h"

namespace {

constexpr double kObjects = 20000;

// The DB2 text as FetchActionSiteObjects sends it, with the sequence bounds written in.
constexpr char kQuery[] =
    "select P.ID, V.FirstVersion, V.LatestVersion, P.ParentID,\t\tP.CreationTime, P.Username, P.ContentType, P.Name, "
    "P.Fields\t\tfrom LOCAL_OBJECT_DEFS D\t\tinner join VERSIONS V\t\ton V.Sitename = 'ActionSite'\t\tand D.ID       = "
    "V.ID\t\tand D.Version  = V.LatestVersion\t\tand D.Sequence BETWEEN 0 and 1000000\t\tinner join LOCAL_OBJECT_DEFS "
    "P\t\ton P.ID      = D.ID\t\tand P.Version = D.Version\t\tand P.ContentType IN ( 0, 2, 5, 6 )\t\tand ( D.ParentID "
    "!= 1 or P.ContentType = 6 )";

std::map<std::string, std::string> Facts() { return ServerDbFacts("bench/action_site_objects_bench.sh"); }

// Counts what arrives and keeps nothing, as a filter that drops every object would.
class CountingReceiver : public RowReceiver<DatabaseObject> {
 public:
  void Receive(const DatabaseObject& object) override {
    ++objects;
    fields += object.fields.size();
  }
  std::size_t objects = 0;
  std::size_t fields = 0;
};

void FetchThroughQuery(benchmark::State& state) {
  const auto facts = Facts();
  XercesToken xerces = InitializeXerces();
  const ConnectionParameters parameters = ConnectionParameters::FromDSN(
      LiteralRange("ostrel_bench_db2"), LiteralRange("ostrel"), StringRange(facts.at("SERVERDB_PASSWORD")));
  double rows = 0;
  const double rssBefore = PeakRssMiB();
  for (auto _ : state) {
    // Connecting is part of each round, as it is of each psql run.
    DatabaseConnection connection(parameters);
    CountingReceiver receiver;
    FetchActionSiteObjects(connection, receiver, ObjectNameSet());
    if (receiver.objects != static_cast<std::size_t>(kObjects)) throw std::runtime_error("wrong object count");
    rows += static_cast<double>(receiver.objects);
  }
  state.counters["rows/s"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  state.counters["rss_growth_MiB"] = PeakRssMiB() - rssBefore;
}

// The reference: psql over the same socket, unaligned, into /dev/null.
void FetchThroughPsql(benchmark::State& state) {
  const auto facts = Facts();
  const std::string command = "PGPASSWORD='" + facts.at("SERVERDB_PASSWORD") + "' '" + facts.at("SERVERDB_BIN") +
                              "/psql' -X -At -h '" + facts.at("SERVERDB_SOCKET") +
                              "' -U ostrel -d ostrel_bench -c \"" + kQuery + "\" >/dev/null";
  double rows = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("psql failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    rows += kObjects;
  }
  state.counters["rows/s"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
}

// Wall time on both sides, so that the two rows/s counters compare.
BENCHMARK(FetchThroughQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(FetchThroughPsql)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

}  // namespace
