#!/usr/bin/env bash
# Runs the README's walk-through of the site-list road with the built program and checks what it
# shows, so the walk-through cannot rot: the list names the web-console sites, the gather takes the
# two flagged ones, and both files that alpha's content names are downloaded into the cache.
set -euo pipefail
. "$(dirname "$0")/walkthrough_support.sh"
run_walkthrough "$1" "$2" try_sitelist.sh try
expect '^Site List written to sites\.txt\.$'
# The list's lines end in CR LF.
expect '^N::Gamma::https://127\.0\.0\.1:[0-9]+/cgi-bin/qxgather/gamma'
expect '^A::Alpha::https://127\.0\.0\.1:[0-9]+/cgi-bin/qxgather/alpha'
expect '^Gathering site \[Alpha\]$'
expect '^Gathering site \[Beta\]$'
expect 'Download operation completed\. 2 success, 0 failed\.'
[ "$(grep -c '^Operation successfully completed\.' <<<"$out")" -ge 3 ] || fail "not every run ended in success"
tool="$work/try/tool"
[ -s "$tool/OstrelResponse" ] || fail "no response was written"
# The cache holds each file under its digest, and its bytes are those the server offered.
for body in "the first file that alpha's content names" "the second file, a little longer than the first one"; do
  digest="$(printf '%s' "$body" | sha256sum | cut -d' ' -f1)"
  [ "$(cat "$tool/cache/$digest" 2>/dev/null)" = "$body" ] || fail "the cache lacks the file $digest"
done
