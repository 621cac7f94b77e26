# Sourced by the database benchmarks from the repository's top folder: starts the test PostgreSQL
# server in a temporary folder (stopped and removed when the benchmark script exits), clones the
# database ostrel_bench from its template and defines
#   psql_bench ARGS...              psql as the test login over the server's socket
#   bench_data_source NAME DRIVER [KEY=VALUE...]
#                                   the ODBC data source NAME on ostrel_bench through DRIVER with any
#                                   further odbc.ini entries, and the environment the programs read
state=$(mktemp -d)
trap 'tools/serverdb.sh stop "$state" >/dev/null; rm -rf "$state"' EXIT
tools/serverdb.sh start "$state" tests/fixtures/serverdb/schema.sql
# SERVERDB_PASSWORD, SERVERDB_BIN, SERVERDB_SOCKET, SERVERDB_PORT, ODBCSYSINI, ...
. "$state/serverdb.env"
psql_bench() {
  PGPASSWORD=$SERVERDB_PASSWORD "$SERVERDB_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$SERVERDB_SOCKET" -U ostrel "$@" </dev/null
}
bench_data_source() {
  printf '[%s]\nDriver=%s\nServername=%s\nPort=%s\nDatabase=ostrel_bench\n' "$1" "$2" "$SERVERDB_SOCKET" \
    "$SERVERDB_PORT" >"$state/odbc.ini"
  shift 2
  if [ $# -gt 0 ]; then printf '%s\n' "$@" >>"$state/odbc.ini"; fi
  export ODBCSYSINI ODBCINI=$state/odbc.ini OSTREL_BENCH_SERVERDB=$state/serverdb.env \
    OSTREL_MACHINE_KEY=$state/machine.key
}
psql_bench -d postgres -c "CREATE DATABASE ostrel_bench TEMPLATE ostrel_template"
