# Sourced by the scripts that run agents and the development servers in the
# namespace lab (tests/mesh, bench/*_throughput.sh). Set NAME (the lab's
# name) before sourcing. Gives:
#   WORK          a temporary folder for logs and keys
#   PIDS, AGENTS  processes ended (and waited for) at exit
#   FAILED        the number of failed checks
# and an exit trap that ends those processes, runs cleanup_extra when the
# script defines it, removes the lab and deletes WORK.

LAB_SH="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lab.sh"
WORK=$(mktemp -d)
PIDS=()
AGENTS=()
FAILED=0

lab_cleanup() {
  for p in "${PIDS[@]:-}" "${AGENTS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]:-}" "${AGENTS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null; done
  if declare -F cleanup_extra >/dev/null; then cleanup_extra; fi
  bash "$LAB_SH" down "$NAME" >/dev/null 2>&1
  rm -rf "$WORK"
}
trap lab_cleanup EXIT

lab() { bash "$LAB_SH" "$@"; }
in_node() { local n=$1; shift; lab exec "$NAME" "$n" "$@"; }

# Prints the first line of file that matches regex, waiting up to tries
# tenths of a second (300); else shows the file and fails.
wait_line() {  # file regex [tries]
  for _ in $(seq "${3:-300}"); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "no '$2' in $1:" >&2
  sed 's/^/  /' "$1" >&2
  return 1
}

# Runs a command; "ok" or "FAIL" with its output, counted in FAILED.
check() {  # name command...
  local name=$1; shift
  if "$@" >"$WORK/out" 2>&1; then
    echo "ok   $name"
  else
    echo "FAIL $name"; sed 's/^/     /' "$WORK/out" | tail -20; FAILED=$((FAILED + 1))
  fi
}

# Bits per second received, from an iperf3 JSON report on standard input.
rate() {
  python3 -c '
import json, sys
j = json.load(sys.stdin)
if "error" in j:
    sys.exit(sys.argv[1] + ": iperf3: " + j["error"])
print(int(j["end"]["sum_received"]["bits_per_second"]))' "$(basename "$0" .sh)"
}
