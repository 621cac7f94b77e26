#!/usr/bin/env bash
# Starts the test PostgreSQL server with 20,000 action-site objects whose field lists are about
# 8 KiB each, runs ActionSiteObjectsBench (FetchActionSiteObjects through a DB2-named data source
# against psql on the same query) and stops the server again.
#   bench/action_site_objects_bench.sh [build/bench [KEY=VALUE...]]
# Further arguments are odbc.ini entries of the data source: UseDeclareFetch=1 makes psqlODBC fetch
# through a cursor instead of holding the whole result, as it does by default.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
shift $(($# > 0 ? 1 : 0))
. bench/pg_bench_server.sh
# 20 fields of about 400 characters per object, in the stored field-list form.
psql_bench -d ostrel_bench -c "
  UPDATE test_last_used_sequence SET sequence = 1000000;
  INSERT INTO versions SELECT 'ActionSite', g, 1, '\\x00000001', '\\x0000000100000002' FROM generate_series(1, 20000) g;
  INSERT INTO local_object_defs (id, istovrel, version, sequence, parentid, contenttype, creationtime, username, name,
                                 fields)
    SELECT g, 1, '\\x0000000100000002', g, 0, 0, timestamp '2026-01-01' + g * interval '1 second', 'operator',
           'Fixlet ' || g,
           convert_to('<?xml version=\"1.0\" encoding=\"UTF-8\"?><Object>' ||
             (SELECT string_agg('<Fields><Name>Field' || f || '</Name><Number>0</Number><Contents>' ||
                                repeat(md5((g * 100 + f)::text), 12) || '</Contents></Fields>', '')
              FROM generate_series(1, 20) f) || '</Object>', 'UTF8')
    FROM generate_series(1, 20000) g;
  ANALYZE versions; ANALYZE local_object_defs"
bench_data_source ostrel_bench_db2 'IBM DB2 ODBC DRIVER' "$@"
"$build/bench/ActionSiteObjectsBench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
