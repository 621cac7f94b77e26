#!/usr/bin/env bash
# Runs the walk-through of the README with the built program and checks what it shows, so the
# walk-through cannot rot: the exchange succeeds and the response holds the updated and the new site.
set -euo pipefail
. "$(dirname "$0")/walkthrough_support.sh"
run_walkthrough "$1" "$2" try_exchange.sh try
expect '^Operation successfully completed\.'
expect ' Update found, new version: 12\.'
expect ' No updates since version 3\.'
expect ': 2 site archive\(s\)$'
expect 'site https://127\.0\.0\.1:[0-9]+/cgi-bin/qxgather/alpha  version 12$'
expect 'site https://127\.0\.0\.1:[0-9]+/cgi-bin/qxgather/gamma  version 5$'
expect '^    __diffsite10  \([0-9]+ bytes\)$'
[ ! -e "$work/try/tool/OstrelRequest.xml" ] || fail "the request file was not deleted"
