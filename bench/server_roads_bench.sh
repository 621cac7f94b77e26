#!/usr/bin/env bash
# Starts the test PostgreSQL server with 10,000 content sites and a few web-console sites, runs
# ServerRoadsBench (OstrelTool -run on a response of about 2 GiB against cp; OstrelTool -remotedir
# against psql on the same queries) and stops the server again. The benchmark's files (about 4 GiB at
# most) lie in OSTREL_BENCH_DIR (default /tmp) and are removed at the end.
#   bench/server_roads_bench.sh [build/bench] [benchmark options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
shift $(($# > 0 ? 1 : 0))
. bench/pg_bench_server.sh
# Content sites of usual names and addresses with versions, and the web-console sites.
psql_bench -d ostrel_bench -c "
  INSERT INTO test_fetch_sites (siteid, name, url, version)
    SELECT 100 + g, 'Content site ' || g, 'http://sync.example.invalid/cgi-bin/qxgather/content-site-' || g, g % 977
    FROM generate_series(1, 10000) g;
  INSERT INTO webui_sites (id, url, name, version, isdeleted)
    SELECT g, 'http://webui.example.invalid/site-' || g, 'Web site ' || g, g, 0 FROM generate_series(1, 20) g;
  ANALYZE test_fetch_sites; ANALYZE webui_sites"
bench_data_source ostrel_bench 'PostgreSQL Unicode'
export OSTREL_REGISTRY=$state/registry.reg OSTREL_USER_REGISTRY=$state/user-registry.reg \
  OSTREL_BENCH_TOOL=$PWD/$build/OstrelTool
"$build/bench/ServerRoadsBench" "$@"
