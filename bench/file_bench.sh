#!/usr/bin/env bash
# Runs the file-layer benchmarks and the system tools on the same inputs for reference:
# cat and dd bs=1M reading a 256 MiB file, dd bs=1M writing one, rm -rf of a 100 x 100 tree.
# Both sides give the median of 5 runs. A reference runs as a process of its own, so the median
# start-and-exit time of an empty process (/bin/true, timed the same way) is subtracted from its
# times; the benchmark's figures are in-process and have no start to subtract.
# Usage: bench/file_bench.sh [build dir]   (a Release build with -DOSTREL_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
dir=${OSTREL_BENCH_DIR:-/tmp}
export OSTREL_BENCH_DIR=$dir
if [ ! -x "$build/bench/FileBench" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON -DOSTREL_TESTS=OFF >/dev/null
  cmake --build "$build" --target FileBench >/dev/null
fi

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
median5() { sort -g | sed -n 3p; }
# Median of five runs of a command, less the start of a process.
timed() { local t; t=$(for _ in 1 2 3 4 5; do seconds "$@"; done | median5); echo "$t - $start" | bc -l; }
mbps() { echo "scale=0; 256 / $1" | bc -l; }

start=$(for _ in 1 2 3 4 5; do seconds /bin/true; done | median5)
echo "process start and exit (median of 5, subtracted below): $(echo "scale=2; $start * 1000 / 1" | bc -l) ms"

file=$dir/ostrel-ref.bin
dd if=/dev/zero of="$file" bs=1M count=256 status=none
cat "$file" >/dev/null  # warm the page cache as the benchmark does
t=$(timed cat "$file"); echo "cat read 256 MiB: $(mbps "$t") MiB/s"
t=$(timed dd if="$file" of=/dev/null bs=1M); echo "dd bs=1M read 256 MiB: $(mbps "$t") MiB/s"
t=$(timed dd if=/dev/zero of="$dir/ostrel-ref.out" bs=1M count=256); echo "dd bs=1M write 256 MiB: $(mbps "$t") MiB/s"
echo "cat read calls per MiB: $(strace -c -e trace=read cat "$file" 2>&1 >/dev/null | awk '$NF=="read"{print $4/256}')"
rm -f "$file" "$dir/ostrel-ref.out"

tree=$dir/ostrel-ref-tree
times=()
for _ in 1 2 3 4 5; do
  mkdir -p "$tree"
  for d in $(seq 0 99); do mkdir "$tree/d$d"; (cd "$tree/d$d" && touch $(seq -f "f%g" 0 99)); done
  times+=("$(seconds rm -rf "$tree")")
done
t=$(printf '%s\n' "${times[@]}" | median5)
echo "rm -rf 10,100 entries: $(echo "scale=1; ($t - $start) * 1000 / 1" | bc -l) ms"

"$build/bench/FileBench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
