#!/usr/bin/env bash
# The own HTTP client against libcurl on a 1 GiB file served by nginx on 127.0.0.1 (sendfile), in
# the same run, three alternating rounds; then the resume check of a large work file against
# `sha256sum` of the same file (page cache warmed for both by a first read).
# Usage: bench/own_client_bench.sh [build dir] [work file MiB, default 4096]
#        (a Release build with -DOSTREL_BENCH=ON; nginx-light is installed when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
work_mb=${2:-4096}
if [ ! -x "$build/bench/OwnClientBench" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON -DOSTREL_TESTS=OFF >/dev/null
  cmake --build "$build" --target OwnClientBench >/dev/null
fi
command -v nginx >/dev/null || apt-get install -y -q nginx-light >/dev/null

root=$(mktemp -d /tmp/ostrel-own-client-XXXXXX)
chmod 755 "$root"
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/www" "$root/out" "$root/work"
head -c 1073741824 /dev/urandom >"$root/www/big.bin"
chmod 644 "$root/www/big.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$root/nginx.conf" <<EOF
daemon off; worker_processes 2; pid $root/nginx.pid; error_log $root/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; server { listen 127.0.0.1:$port; root $root/www; } }
EOF
nginx -c "$root/nginx.conf" -p "$root" &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/big.bin" -r 0-0 && break; sleep 0.1; done

export OSTREL_BENCH_URL="http://127.0.0.1:$port/big.bin" OSTREL_BENCH_DIR="$root/out"
for round in 1 2 3; do
  "$build/bench/OwnClientBench" --benchmark_filter='OwnClientToFile|OwnClientResumable|CurlToFile' \
    --benchmark_format=csv 2>/dev/null | grep '^"BM_' | cut -d, -f1,3 | sed "s/^/round $round: /"
done

export OSTREL_BENCH_WORK="$root/work" OSTREL_BENCH_WORK_MB=$work_mb
# The first run makes the work file and its hash file; both sides then read it from the page cache.
"$build/bench/OwnClientBench" --benchmark_filter=ResumeVerify >/dev/null 2>&1
sha256sum "$root/work/big.bin_tmp" >/dev/null
for round in 1 2 3; do
  "$build/bench/OwnClientBench" --benchmark_filter=ResumeVerify --benchmark_format=csv 2>/dev/null |
    grep '^"BM_' | cut -d, -f1,3 | sed "s/^/round $round: /"
  s=$(date +%s.%N); sha256sum "$root/work/big.bin_tmp" >/dev/null; e=$(date +%s.%N)
  echo "round $round: sha256sum,$(echo "($e - $s) * 1000" | bc -l)"
done
