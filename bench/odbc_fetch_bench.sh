#!/usr/bin/env bash
# Starts the test PostgreSQL server with 100,000 rows, runs OdbcFetchBench (our ODBC layer against
# psql on the same query) and stops the server again.
#   bench/odbc_fetch_bench.sh [build/bench]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
. bench/pg_bench_server.sh
psql_bench -d ostrel_bench \
  -c "CREATE TABLE bench_rows AS SELECT g AS id, 'https://sites.example.invalid/site-' || g || '/fixlet' AS name,
        timestamp '2026-01-01 00:00:00' + g * interval '1 second' AS stamp FROM generate_series(1, 100000) g"
bench_data_source ostrel_bench 'PostgreSQL Unicode'
"$build/bench/OdbcFetchBench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
