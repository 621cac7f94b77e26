#!/usr/bin/env bash
# Start-up time of the tool: hyperfine on "OstrelTool -help" (release build), with a trivial
# process (/bin/true) measured in the same run for reference.
# Usage: bench/startup_bench.sh [build dir]   (default build/release, as run.sh builds it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if ! command -v hyperfine >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q hyperfine >/dev/null
  else
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -q hyperfine >/dev/null
  fi
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF >/dev/null
cmake --build "$build" --target OstrelTool >/dev/null
# The trust file is read at start-up; leave whatever the operator installed in place.
hyperfine -N --warmup 10 --runs 200 -i "$build/OstrelTool -help" /bin/true
