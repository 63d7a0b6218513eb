#!/usr/bin/env bash
# Shared drives: a 200 MiB upload and download (curl, WebDAV PUT and GET)
# through the agent's local endpoint, against the same transfers straight
# to the development server's WebDAV service with the device's token, in
# the same run on loopback. Prints the times, the ratios (endpoint /
# straight) and the agent's peak resident memory. No root needed.
#   bench/drives_transfer.sh [BUILD_DIR] [MIB]
set -uo pipefail
umask 077

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
MIB=${2:-200}
MV="$BUILD/src/cmd/merivane/merivane"
COORD="$BUILD/tools/coord/merivane-coord-dev"
for t in rclone curl python3; do
  command -v "$t" >/dev/null || { echo "drives_transfer: $t is not installed (run scripts/setup)" >&2; exit 1; }
done

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
wait_for() {  # tries(tenths) command...
  local n=$1; shift
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

mkdir -p "$WORK/shares/Bench" "$WORK/agent"
head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/authkey"
"$COORD" --http 127.0.0.1:0 --authkey-file "$WORK/authkey" --files-dir "$WORK/shares" --poll-hold 2s \
  >"$WORK/coord.out" 2>"$WORK/coord.log" &
PIDS+=($!)
wait_for 100 grep -q '^coord: listening on ' "$WORK/coord.out" || { cat "$WORK/coord.log"; exit 1; }
URL=$(sed -n 's/^coord: listening on \(http:[^ ]*\).*/\1/p' "$WORK/coord.out" | head -n1)
DPORT=$(free_port)
"$MV" up --coord "$URL" --authkey "$(cat "$WORK/authkey")" --state "$WORK/agent" --hostname bench --userspace \
  --port 0 --api "" --drives "127.0.0.1:$DPORT" --no-supervisor >"$WORK/agent.out" 2>"$WORK/agent.log" &
AGENT=$!
PIDS+=($AGENT)
wait_for 300 grep -q 'drives: shared folders at' "$WORK/agent.log" || { tail "$WORK/agent.log"; exit 1; }
TOKEN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["machine_token"])' "$WORK/agent/state.json")

head -c $((MIB * 1024 * 1024)) /dev/urandom >"$WORK/file.bin"
secs() {  # label curl-args...: prints the seconds curl took
  curl -sS -o /dev/null -w '%{time_total}' "$@"
}
run() {  # base-url auth-header...
  local base=$1; shift
  local up down
  up=$(secs -T "$WORK/file.bin" "$@" "$base/Bench/file.bin")
  down=$(secs "$@" "$base/Bench/file.bin")
  echo "$up $down"
}
# Each path twice, alternating; the better of the two counts.
best() { python3 -c 'import sys; a=[float(x) for x in sys.argv[1:]]; print(min(a))' "$@"; }
read -r s1u s1d < <(run "$URL/dav" -H "Authorization: Bearer $TOKEN")
read -r e1u e1d < <(run "http://127.0.0.1:$DPORT/dav")
read -r s2u s2d < <(run "$URL/dav" -H "Authorization: Bearer $TOKEN")
read -r e2u e2d < <(run "http://127.0.0.1:$DPORT/dav")
SU=$(best "$s1u" "$s2u"); SD=$(best "$s1d" "$s2d"); EU=$(best "$e1u" "$e2u"); ED=$(best "$e1d" "$e2d")
RSS=$(awk '/VmHWM/ {print $2, $3}' "/proc/$AGENT/status")
python3 - "$MIB" "$SU" "$SD" "$EU" "$ED" "$RSS" <<'PY'
import sys
mib = float(sys.argv[1]); su, sd, eu, ed = map(float, sys.argv[2:6]); rss = " ".join(sys.argv[6:])
print(f"drives_transfer: {mib:.0f} MiB")
print(f"  upload:   straight {su:.2f}s ({mib/su:.0f} MiB/s), endpoint {eu:.2f}s ({mib/eu:.0f} MiB/s), ratio {eu/su:.2f}")
print(f"  download: straight {sd:.2f}s ({mib/sd:.0f} MiB/s), endpoint {ed:.2f}s ({mib/ed:.0f} MiB/s), ratio {ed/sd:.2f}")
print(f"  agent peak RSS: {rss}")
PY
