#!/usr/bin/env bash
# Runs the server road by hand (docs/testing.md) with the built program against the test database of
# the serverdb fixture, so the steps cannot rot: the request names the server's sites, the exchange
# gathers them and the import puts both site archives into the inbox.
set -euo pipefail
export OSTREL_SERVERDB="$3"
. "$(dirname "$0")/walkthrough_support.sh"
run_walkthrough "$1" "$2" try_server_road.sh road
[ "$(grep -c '^Operation successfully completed\.' <<<"$out")" = 3 ] || fail "not every place ended in success"
expect '<URL>http://127\.0\.0\.1:[0-9]+/cgi-bin/qxgather/alpha</URL>'
expect ' Update found, new version: 12\.'
expect ' Version: 5\.'
inbox="$work/road/storage/Mirror Server/inbox"
[ "$(find "$inbox" -name 'archive_*' | wc -l)" = 2 ] || fail "the inbox does not hold both site archives"
[ ! -e "$work/road/server/OstrelResponse" ] || fail "the imported response was not deleted"
