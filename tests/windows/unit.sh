#!/usr/bin/env bash
# The unit tests of the Windows build under Wine:
#   tests/windows/unit.sh WINDOWS_BUILD_DIR
# Runs every test program of the packages that the Windows build tests
# (MERIVANE_WINDOWS_TEST_PACKAGES in CMakeLists.txt) and prints one line per
# suite. Exit 77 (skipped) without Wine.
set -uo pipefail

build="$(cd "$1" && pwd)"
suites=(base platform proto wg secure release backup)

# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
wine_find
if [ -z "$wine" ]; then echo "unit: no wine64: skipped"; exit 77; fi

work="$(mktemp -d /tmp/merivane-wine-unit.XXXXXX)"
cleanup() {
  wine_stop "$work"
  rm -rf "$work"
}
trap cleanup EXIT
wine_env "$work"

start=$SECONDS
wine_start
echo "# prefix ready in $((SECONDS - start)) s"

# Tests left out under Wine, by suite (gtest filters), each with its reason:
# - wg's device pairs (PairTest, LoadedPairTest, CappedPairTest): two engines
#   over real UDP on loopback. Under Wine datagrams between them are lost at
#   times (the same loss stalls the mesh check's bulk transfer), a pair then
#   misses its deadline and hangs while closing, which held the whole suite
#   until its time limit. They run on Linux; the rest of wg runs here.
declare -A leftOut=([wg]="PairTest.*:LoadedPairTest.*:CappedPairTest.*")

passed=0 failed=0
for s in "${suites[@]}"; do
  exe="$build/src/$s/${s}_test.exe"
  if [ ! -f "$exe" ]; then
    failed=$((failed + 1))
    echo "FAIL - $s: $exe not built"
    continue
  fi
  t=$SECONDS
  args=()
  if [ -n "${leftOut[$s]:-}" ]; then
    args=(--gtest_filter="-${leftOut[$s]}")
    echo "# $s: left out under Wine: ${leftOut[$s]}"
  fi
  timeout 240 "$wine" "$exe" "${args[@]}" >"$work/$s.out" 2>&1 </dev/null
  code=$?
  tr -d '\r' <"$work/$s.out" >"$work/$s.txt"
  # Passed: exit 0, the final PASSED line and no failure (a crash under Wine
  # can end with 0 and no summary).
  if [ "$code" = 0 ] && grep -q '^\[  PASSED  \]' "$work/$s.txt" && ! grep -q '^\[  FAILED  \]' "$work/$s.txt"; then
    passed=$((passed + 1))
    echo "ok - $s ($((SECONDS - t)) s): $(sed -n 's/^\[==========\] \([0-9]* tests\) from .*/\1/p' "$work/$s.txt" | tail -n1)," \
      "$(grep -c '^\[  SKIPPED \] .*(' "$work/$s.txt") skipped"
    # Each skipped test with its reason (the line after "Skipped").
    awk '/^\[ RUN      \]/ { name = $4 } skip { print "    skipped: " name ": " $0; skip = 0 } / Skipped$/ { skip = 1 }' \
      "$work/$s.txt"
  else
    failed=$((failed + 1))
    echo "FAIL - $s (exit $code, $((SECONDS - t)) s)"
    grep -E '^\[  FAILED  \] .*\(|^wine: Unhandled' "$work/$s.txt" | head -n 20 | sed 's/^/    /'
    grep -B2 -A12 'Failure$' "$work/$s.txt" | head -n 60 | sed 's/^/    /'
  fi
done

echo "# wine unit tests: $((SECONDS - start)) s"
echo "$passed suites passed, $failed failed"
[ "$failed" = 0 ]
