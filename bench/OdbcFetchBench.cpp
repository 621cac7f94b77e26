// Bound fetch of 100,000 rows through the ODBC layer against psql reading the same query, in one
// run. Needs the server that bench/odbc_fetch_bench.sh starts; run it through that script.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "BenchData.h"
#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Database/Interface/OdbcApi.h"
#include "Shared/Database/Interface/OdbcStatement.h"

namespace {

constexpr char kQuery[] = "SELECT id, name, stamp FROM bench_rows ORDER BY id";

std::map<std::string, std::string> Facts() { return ServerDbFacts("bench/odbc_fetch_bench.sh"); }

void FetchThroughOdbcLayer(benchmark::State& state) {
  const auto facts = Facts();
  const ConnectionParameters parameters = ConnectionParameters::FromDSN(
      LiteralRange("ostrel_bench"), LiteralRange("ostrel"), StringRange(facts.at("SERVERDB_BRACED_PASSWORD")));
  std::int64_t rows = 0;
  for (auto _ : state) {
    // Connecting is part of each round, as it is of each psql run.
    DatabaseConnection connection(parameters);
    OdbcStatement statement(connection);
    SQLINTEGER id = 0;
    SQL_TIMESTAMP_STRUCT stamp{};
    WideColumn<128> name;
    statement.Check(SQLBindCol(statement.Handle(), 1, SQL_C_SLONG, &id, 0, nullptr));
    name.Bind(statement, 2);
    statement.Check(SQLBindCol(statement.Handle(), 3, SQL_C_TIMESTAMP, &stamp, sizeof stamp, nullptr));
    statement.ExecDirect(LiteralRange(kQuery));
    std::size_t bytes = 0;
    while (statement.Fetch()) {
      bytes += name.Text().Length();  // every row's text converted, as a query function does
      benchmark::DoNotOptimize(TimestampToDateTime(stamp));
      ++rows;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

// The reference: psql reading the same rows over the same socket, unaligned, into /dev/null.
void FetchThroughPsql(benchmark::State& state) {
  const auto facts = Facts();
  const std::string command = "PGPASSWORD='" + facts.at("SERVERDB_PASSWORD") + "' '" + facts.at("SERVERDB_BIN") +
                              "/psql' -X -At -h '" + facts.at("SERVERDB_SOCKET") +
                              "' -U ostrel -d ostrel_bench -c '" + kQuery + "' >/dev/null";
  std::int64_t rows = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("psql failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    rows += 100000;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

BENCHMARK(FetchThroughOdbcLayer)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(FetchThroughPsql)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
