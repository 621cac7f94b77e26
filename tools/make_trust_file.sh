#!/usr/bin/env bash
# Writes a PEM trust file of N new self-signed test roots (default 8), for tests and benchmarks.
# The private keys are thrown away: these roots can verify nothing real.
# Usage: tools/make_trust_file.sh <output.pem> [count]
set -euo pipefail
out=${1:?usage: make_trust_file.sh <output.pem> [count]}
count=${2:-8}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/trust.pem"
for i in $(seq 1 "$count"); do
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Ostrel Test Root $i" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  cat "$work/cert.pem" >>"$work/trust.pem"
done
mv "$work/trust.pem" "$out"
