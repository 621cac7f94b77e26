#!/usr/bin/env bash
# Runs the server road by hand (docs/testing.md) with the built program against the test database of
# the serverdb fixture, so the steps cannot rot: the request names the server's sites, the exchange
# gathers them and the import puts both site archives into the inbox.
set -euo pipefail
tools="$1"
export OSTREL_TOOL="$2"
export OSTREL_SERVERDB="$3"
work="$(mktemp -d)"
trap 'rm -rf "${work:?}"' EXIT
out="$("$tools/try_server_road.sh" "$work/road" 2>&1)" || { printf '%s\n' "$out"; exit 1; }
printf '%s\n' "$out"
fail() {
  echo "$1" >&2
  exit 1
}
expect() {
  # A here-string, not a pipe: grep -q stops at the first match, and under pipefail the writer's
  # broken pipe would fail the check now and then.
  grep -qE "$1" <<<"$out" || fail "missing from the server road's output: $1"
}
[ "$(grep -c '^Operation successfully completed\.' <<<"$out")" = 3 ] || fail "not every place ended in success"
expect '<URL>http://127\.0\.0\.1:[0-9]+/cgi-bin/qxgather/alpha</URL>'
expect ' Update found, new version: 12\.'
expect ' Version: 5\.'
inbox="$work/road/storage/Mirror Server/inbox"
[ "$(find "$inbox" -name 'archive_*' | wc -l)" = 2 ] || fail "the inbox does not hold both site archives"
[ ! -e "$work/road/server/OstrelResponse" ] || fail "the imported response was not deleted"
