#!/usr/bin/env bash
# Runs the walk-through of the README with the built program and checks what it shows, so the
# walk-through cannot rot: the exchange succeeds and the response holds the updated and the new site.
set -euo pipefail
tools="$1"
export OSTREL_TOOL="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
out="$("$tools/try_exchange.sh" "$work/try" 2>&1)" || { printf '%s\n' "$out"; exit 1; }
printf '%s\n' "$out"
expect() {
  # A here-string, not a pipe: grep -q stops at the first match, and under pipefail the writer's
  # broken pipe would fail the check now and then.
  if ! grep -qE "$1" <<<"$out"; then
    echo "missing from the walk-through's output: $1" >&2
    exit 1
  fi
}
expect '^Operation successfully completed\.'
expect ' Update found, new version: 12\.'
expect ' No updates since version 3\.'
expect ': 2 site archive\(s\)$'
expect 'site https://127\.0\.0\.1:[0-9]+/cgi-bin/qxgather/alpha  version 12$'
expect 'site https://127\.0\.0\.1:[0-9]+/cgi-bin/qxgather/gamma  version 5$'
expect '^    __diffsite10  \([0-9]+ bytes\)$'
if [ -e "$work/try/tool/OstrelRequest.xml" ]; then echo "the request file was not deleted" >&2; exit 1; fi
