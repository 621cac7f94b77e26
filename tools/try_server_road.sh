#!/usr/bin/env bash
# Runs the README's quick start in all three places on this machine, with the project's PostgreSQL
# test database standing in for the management server's (docs/testing.md, "The server road by hand",
# explains each step):
#   1. starts the test database server (tools/serverdb.sh), sources its serverdb.env and clones a
#      database of its own from the template;
#   2. writes the server's ODBC data source, settings file and machine key into the folder and points
#      the tool at them (ODBCINI, OSTREL_REGISTRY, OSTREL_MACHINE_KEY), and makes the inbox;
#   3. starts the project's content server (tools/content_server.py) on 127.0.0.1 with two sites and
#      names them in the server's sites table;
#   4. server: `OstrelTool -remotedir medium`; internet-facing computer: the copy on the medium runs
#      `-cligather`; server: `OstrelTool -run` imports the response into the inbox.
# Everything it started is stopped when it ends; the folder is kept and its path shown. Exits
# non-zero when any step fails. Run ./setup.sh once before (it installs PostgreSQL and its ODBC driver).
#   tools/try_server_road.sh [FOLDER]      FOLDER: where to work (default: a new folder under /tmp)
# OSTREL_TOOL=path uses that built program instead of building the release one; OSTREL_SERVERDB=STATE_DIR
# uses the test database server already running there (its serverdb.env) instead of starting one.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
w="${1:-$(mktemp -d /tmp/ostrel-server-road.XXXXXX)}"
mkdir -p "$w"
w="$(cd "$w" && pwd)"

. "$here/tools/try_support.sh"
own_server=""
database=""
cleanup() {
  stop_content_server
  if [ -n "$database" ]; then
    PGPASSWORD=$SERVERDB_PASSWORD "$SERVERDB_BIN/psql" -X -q -h "$SERVERDB_SOCKET" -p "$SERVERDB_PORT" -U ostrel \
      -d postgres -c "DROP DATABASE IF EXISTS $database WITH (FORCE)" </dev/null >/dev/null 2>&1 || true
  fi
  if [ -n "$own_server" ]; then "$here/tools/serverdb.sh" stop "$own_server" >/dev/null || true; fi
}
trap cleanup EXIT

mkdir -p "$w/server" "$w/medium"
copy_tool "$w/server"

state="${OSTREL_SERVERDB:-}"
if [ -z "$state" ]; then
  step "Starting the test database server ($w/serverdb)"
  state="$w/serverdb"
  own_server="$state"
  "$here/tools/serverdb.sh" start "$state" "$here/tests/fixtures/serverdb/schema.sql"
fi
# SERVERDB_SOCKET, SERVERDB_PORT, SERVERDB_PASSWORD, SERVERDB_BRACED_PASSWORD, ..., and ODBCSYSINI
# (the folder of the odbcinst.ini that names the driver "PostgreSQL Unicode"), all exported.
set -a
. "$state/serverdb.env"
set +a

step "Cloning a database of its own from $SERVERDB_TEMPLATE"
database="try_road_$$"
mine() {
  PGPASSWORD=$SERVERDB_PASSWORD "$SERVERDB_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$SERVERDB_SOCKET" \
    -p "$SERVERDB_PORT" -U ostrel "$@" </dev/null
}
mine -d postgres -c "CREATE DATABASE $database TEMPLATE $SERVERDB_TEMPLATE"
echo "database $database on $SERVERDB_SOCKET"

step "Writing the server's data source, settings file and machine key into $w"
cat >"$w/odbc.ini" <<EOF
[QXL_qxenterprise]
Driver=PostgreSQL Unicode
Servername=$SERVERDB_SOCKET
Port=$SERVERDB_PORT
Database=$database
EOF
# The tool logs in as UID={ostrel}: psqlODBC keeps the braces, so the role is "{ostrel}", whose
# password is the braced one.
cat >"$w/registry.reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Morvex\Dezovuvuve Revadu]
"DezovuvuveRevaduFolder"="$w/install"

[HKEY_LOCAL_MACHINE\SOFTWARE\Morvex\Dezovuvuve Revadu\Database]
"DSN"="QXL_qxenterprise"
"User"="ostrel"
"Password"="$SERVERDB_BRACED_PASSWORD"

[HKEY_LOCAL_MACHINE\SOFTWARE\Morvex\Dezovuvuve Revadu\GlobalOptions]
"StoragePath"="$w/storage"
EOF
mkdir -p "$w/storage/Mirror Server/inbox"
export ODBCINI="$w/odbc.ini" OSTREL_REGISTRY="$w/registry.reg" OSTREL_MACHINE_KEY="$w/machine.key"
cat "$w/odbc.ini"

step "Starting the content server on 127.0.0.1"
cat >"$w/sites.json" <<'JSON'
{"sites": [
  {"path": "/cgi-bin/qxgather/alpha", "version": 12, "files": {"readme.txt": "The alpha site, version 12."},
   "diffs": {"10": "the changes from version 10 to 12"}},
  {"path": "/cgi-bin/qxgather/gamma", "version": 5, "files": {"gamma.txt": "gamma, a site new to the server"}}
]}
JSON
start_content_server "$w" --sites "$w/sites.json" --log "$w/requests.jsonl"
port=$content_port
base="http://127.0.0.1:$port/cgi-bin/qxgather"
echo "content server: pid $content_pid, $base/"

step "Naming the server's sites (the table test_fetch_sites stands behind the server's fetch_sites)"
mine -d "$database" -c "INSERT INTO test_fetch_sites (siteid, name, url, version)
                        VALUES (3, 'Alpha', '$base/alpha', 10), (4, 'Gamma', '$base/gamma', 0)"
mine -d "$database" -c "SELECT siteid, name, url, version FROM test_fetch_sites"

step "1. Server: OstrelTool -remotedir $w/medium"
(cd "$w/server" && ./OstrelTool -remotedir "$w/medium")
cat "$w/medium/ostrel/OstrelRequest.xml"

step "2. Internet-facing computer: the copy on the medium runs OstrelTool -cligather -no-usehttps"
(cd "$w/medium/ostrel" && ./OstrelTool -cligather -no-usehttps)

step "3. Server: OstrelResponse beside the tool, OstrelTool -run"
cp "$w/medium/ostrel/OstrelResponse" "$w/server/"
(cd "$w/server" && ./OstrelTool -run)

step "The server's inbox ($w/storage/Mirror Server/inbox)"
ls -l "$w/storage/Mirror Server/inbox"

step "Done"
echo "Everything is in $w (server: $w/server, medium: $w/medium/ostrel, the tools' logs beside each)."
