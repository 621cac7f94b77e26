#!/usr/bin/env bash
# Builds the release tool if needed and runs it: ./run.sh [options]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/setup.sh" >&2
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF >/dev/null
cmake --build "$here/build/release" --target OstrelTool >&2
exec "$here/build/release/OstrelTool" "$@"
