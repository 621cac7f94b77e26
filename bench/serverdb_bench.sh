# Sourced (from the top of the worktree) by the benchmark scripts that need the test PostgreSQL
# server: starts it with the test schema in a temporary state folder, stopped and removed when the
# script exits; sets SERVERDB_PASSWORD, SERVERDB_BIN, SERVERDB_SOCKET, SERVERDB_PORT and ODBCSYSINI;
# makes the database "ostrel_bench" from the template; psql_bench runs psql as the owner role over
# the server's socket (its arguments follow: -d DATABASE -c SQL ...).
state=$(mktemp -d)
trap 'tools/serverdb.sh stop "$state" >/dev/null; rm -rf "$state"' EXIT
tools/serverdb.sh start "$state" tests/fixtures/serverdb/schema.sql
fact() { sed -n "s/^$1=//p" "$state/serverdb.env"; }
SERVERDB_PASSWORD=$(fact SERVERDB_PASSWORD)
SERVERDB_BIN=$(fact SERVERDB_BIN)
SERVERDB_SOCKET=$(fact SERVERDB_SOCKET)
SERVERDB_PORT=$(fact SERVERDB_PORT)
ODBCSYSINI=$(fact ODBCSYSINI)
psql_bench() {
  PGPASSWORD=$SERVERDB_PASSWORD "$SERVERDB_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$SERVERDB_SOCKET" -U ostrel "$@" </dev/null
}
psql_bench -d postgres -c "CREATE DATABASE ostrel_bench TEMPLATE ostrel_template"
