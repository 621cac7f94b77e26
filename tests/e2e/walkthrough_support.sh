# Sourced by the tests that run a try-out script of tools/ with the built program.
#   run_walkthrough TOOLS TOOL SCRIPT NAME   runs TOOLS/SCRIPT with OSTREL_TOOL=TOOL in $work/NAME
#                                            ($work: a new folder, removed when the test ends) and
#                                            keeps its output in $out (shown; a failed run ends the test)
#   fail TEXT                                ends the test with TEXT
#   expect PATTERN                           ends the test when no line of $out matches PATTERN (grep -E)
work="$(mktemp -d)"
trap 'rm -rf "${work:?}"' EXIT
out=""

run_walkthrough() {
  export OSTREL_TOOL="$2"
  out="$("$1/$3" "$work/$4" 2>&1)" || { printf '%s\n' "$out"; exit 1; }
  printf '%s\n' "$out"
}

fail() {
  echo "$1" >&2
  exit 1
}

expect() {
  # A here-string, not a pipe: grep -q stops at the first match, and under pipefail the writer's
  # broken pipe would fail the check now and then.
  grep -qE "$1" <<<"$out" || fail "missing from the walk-through's output: $1"
}
