#!/usr/bin/env bash
# Builds the release tool if needed and runs it: ./run.sh [options]
# The screen is the tool's: one line says when it builds; the output of the package installation
# and of the build is shown only when they fail.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/build/release"

OSTREL_SETUP_QUIET=1 "$here/setup.sh"

log="$(mktemp)"
fail() {
  cat "$log" >&2
  rm -f "$log"
  echo "run.sh: $1 failed (its output is above)." >&2
  exit 1
}

# A configured folder is never configured again here: the build itself reconfigures when
# CMakeLists.txt or the set of sources changed.
announced=0
if [ ! -f "$build/build.ninja" ]; then
  echo "Building the tool into build/release; the first build takes about 5 minutes on 2 idle cores, up to about 12 on busy ones..." >&2
  announced=1
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF >"$log" 2>&1 ||
    fail "configuring the build"
fi
# The build's lines go to the log; the first one that is more than the check of the source folders
# says that something is rebuilt.
cmake --build "$build" --target OstrelTool 2>&1 | tee "$log" | while IFS= read -r line; do
  case "$line" in
    *"Re-checking globbed directories"* | *"no work to do"*) ;;
    *)
      if [ "$announced" = 0 ]; then
        echo "Building the tool into build/release (what changed since the last build)..." >&2
        announced=1
      fi
      ;;
  esac
done || fail "the build"
rm -f "$log"
exec "$build/OstrelTool" "$@"
