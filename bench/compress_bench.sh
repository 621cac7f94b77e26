#!/usr/bin/env bash
# Runs the compressed-file, archive and logging benchmarks. The compressed-file figures are set
# against pigz in single-thread zlib mode, which is installed here (not by setup.sh) because only
# this script needs it. Each archive case runs in a process of its own, so that its peak RSS is
# its own. Usage: bench/compress_bench.sh [build dir]   (files go to OSTREL_BENCH_DIR, else /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}

if ! command -v pigz >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends pigz >/dev/null
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON -DOSTREL_TESTS=OFF >/dev/null
cmake --build "$build" --target CompressedFileBench ArchiveBench LoggingBench >/dev/null

"$build/bench/CompressedFileBench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
for case in PackSmallFiles ExtractSmallFiles PackLargeFiles ExtractLargeFiles; do
  "$build/bench/ArchiveBench" --benchmark_filter="BM_Archive$case/"
done
"$build/bench/LoggingBench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
