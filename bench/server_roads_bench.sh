#!/usr/bin/env bash
# The server's two operations, timed with the release tool against the test PostgreSQL server:
#   1. importing a response of about 2 GB (-run: extract into a work folder, move into the inbox)
#      against `cp` of the same file onto the same file system in the same run;
#   2. creating a request (-remotedir) for 10,000 sites against `psql` fetching the same rows into a
#      file (the least any request writer has to do).
#   bench/server_roads_bench.sh [build/bench] [response MiB, default 2048]
# Needs the release build of OstrelTool and ArchiveTool (cmake ... -DOSTREL_BENCH=ON, see bench/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/bench}" && pwd)
mib=${2:-2048}
tool=$build/OstrelTool
archiver=$build/tests/pycheck/ArchiveTool
[ -x "$tool" ] && [ -x "$archiver" ] || { echo "build $build first (OstrelTool, ArchiveTool)" >&2; exit 2; }

work=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/ostrel-roads.XXXXXX")
state=$(mktemp -d)
trap 'tools/serverdb.sh stop "$state" >/dev/null 2>&1 || true; rm -rf "$state" "$work"' EXIT
tools/serverdb.sh start "$state" tests/fixtures/serverdb/schema.sql >/dev/null
fact() { sed -n "s/^$1=//p" "$state/serverdb.env"; }
SERVERDB_BIN=$(fact SERVERDB_BIN)
SERVERDB_SOCKET=$(fact SERVERDB_SOCKET)
SERVERDB_PORT=$(fact SERVERDB_PORT)
SERVERDB_PASSWORD=$(fact SERVERDB_PASSWORD)
BRACED=$(fact SERVERDB_BRACED_PASSWORD)
psql_bench() {
  PGPASSWORD=$SERVERDB_PASSWORD "$SERVERDB_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$SERVERDB_SOCKET" -U ostrel "$@" </dev/null
}
psql_bench -d postgres -c "CREATE DATABASE ostrel_bench TEMPLATE ostrel_template"
psql_bench -d ostrel_bench -c "INSERT INTO test_fetch_sites (siteid, name, url, version)
  SELECT g, 'Site ' || g, 'http://content' || (g % 50) || '.example.invalid/cgi-bin/qxgather/site' || g, g % 997
  FROM generate_series(1, 10000) g"

printf '[ostrel_bench]\nDriver=PostgreSQL Unicode\nServername=%s\nPort=%s\nDatabase=ostrel_bench\n' \
  "$SERVERDB_SOCKET" "$SERVERDB_PORT" >"$state/odbc.ini"
reg_text() { printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'; }
mkdir -p "$work/server" "$work/mirror/inbox" "$work/temp" "$work/usb"
cp "$tool" "$work/server/OstrelTool"
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvex\\Dezovuvuve Revadu\\Database]\r\n'
  printf '"DSN"="ostrel_bench"\r\n"User"="ostrel"\r\n"Password"="%s"\r\n\r\n' "$(reg_text "$BRACED")"
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvex\\Dezovuvuve Revadu\\GlobalOptions]\r\n'
  printf '"MirrorServerDirectory"="%s"\r\n' "$(reg_text "$work/mirror")"
} >"$state/machine.reg"
export ODBCSYSINI=$(fact ODBCSYSINI) ODBCINI=$state/odbc.ini OSTREL_REGISTRY=$state/machine.reg \
  OSTREL_USER_REGISTRY=$state/user.reg OSTREL_MACHINE_KEY=$state/machine.key LC_ALL=C.UTF-8

seconds() { local start=$1 end=$2; echo "scale=3; ($end - $start) / 1000000000" | bc; }
now() { date +%s%N; }
ratio() { echo "scale=2; $1 / $2" | bc; }

# A response of 8 site archives, each a Manifest and one incompressible payload.
sites=8
per=$((mib / sites))
mkdir -p "$work/make"
args=()
for i in $(seq 1 $sites); do
  printf '0\n%d\nhttp://content.example.invalid/cgi-bin/qxgather/site%d\n' "$i" "$i" >"$work/make/manifest$i"
  head -c $((per * 1024 * 1024)) /dev/urandom >"$work/make/payload$i"
  "$archiver" pack "$work/make/archive_$i" "$work/make/manifest$i" Manifest "$work/make/payload$i" payload.bin
  rm "$work/make/payload$i"
  args+=("$work/make/archive_$i" "archive_$i")
done
"$archiver" pack "$work/response" "${args[@]}"
rm -f "$work/make"/archive_*
bytes=$(stat -c %s "$work/response")
echo "response: $bytes bytes, $sites site archives"

runs=${RUNS:-3}
for run in $(seq 1 "$runs"); do
  sync
  start=$(now)
  cp "$work/response" "$work/copy"
  sync
  end=$(now)
  cp_s=$(seconds "$start" "$end")
  rm "$work/copy"

  cp "$work/response" "$work/server/OstrelResponse"
  rm -f "$work/mirror/inbox"/*
  sync
  start=$(now)
  (cd "$work/server" && ./OstrelTool -run -temp "$work/temp" >/dev/null)
  sync
  end=$(now)
  import_s=$(seconds "$start" "$end")
  [ "$(ls "$work/mirror/inbox" | wc -l)" -eq "$sites" ] || { echo "the import moved the wrong number of archives" >&2; exit 1; }
  echo "import run $run: -run ${import_s}s, cp ${cp_s}s, ratio $(ratio "$import_s" "$cp_s")"
done
rm -f "$work/mirror/inbox"/* "$work/response"

for run in $(seq 1 "$runs"); do
  start=$(now)
  psql_bench -d ostrel_bench -A -t -o "$work/psql-rows" \
    -c "SELECT url, version FROM fetch_sites(0::smallint) WHERE siteid > 0"
  end=$(now)
  psql_s=$(seconds "$start" "$end")
  start=$(now)
  (cd "$work/server" && ./OstrelTool -remotedir "$work/usb" >/dev/null)
  end=$(now)
  create_s=$(seconds "$start" "$end")
  count=$(grep -c '<Site>' "$work/usb/ostrel/OstrelRequest.xml")
  [ "$count" -eq 10000 ] || { echo "the request names $count sites" >&2; exit 1; }
  echo "request run $run: -remotedir ${create_s}s, psql ${psql_s}s, ratio $(ratio "$create_s" "$psql_s")"
done
