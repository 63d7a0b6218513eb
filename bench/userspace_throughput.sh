#!/usr/bin/env bash
# Userspace mode: TCP throughput of a --forward to an --expose across two
# agents on loopback (local port -> laptop's stack -> WireGuard -> web's
# stack -> local iperf3 server), against the same iperf3 transfer over plain
# loopback TCP in the same run. No root needed.
#   bench/userspace_throughput.sh [BUILD_DIR] [SECONDS]
set -uo pipefail
umask 077

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
SECS=${2:-5}
MV="$BUILD/src/cmd/merivane/merivane"
COORD="$BUILD/tools/coord/merivane-coord-dev"
RELAY="$BUILD/tools/relay/merivane-relay-dev"
command -v iperf3 >/dev/null || { echo "userspace_throughput: iperf3 is not installed (run scripts/setup)" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_line() {  # file regex
  for _ in $(seq 300); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "userspace_throughput: no '$2' in $1" >&2; tail -20 "$1" >&2; exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rate() {
  python3 -c '
import json, sys
j = json.load(sys.stdin)
if "error" in j:
    sys.exit("userspace_throughput: iperf3: " + j["error"])
print(int(j["end"]["sum_received"]["bits_per_second"]))'
}

"$RELAY" --listen 127.0.0.1:0 >"$WORK/relay.out" 2>"$WORK/relay.log" &
PIDS+=($!)
relay=$(wait_line "$WORK/relay.out" '^relay: listening on udp ' | awk '{print $5}')
head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/authkey"
"$COORD" --http 127.0.0.1:0 --authkey-file "$WORK/authkey" --relay "$relay" >"$WORK/coord.out" 2>"$WORK/coord.log" &
PIDS+=($!)
coord=$(wait_line "$WORK/coord.out" '^coord: listening on http://' | awk '{print $4}')

server_port=$(free_port)
local_port=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$server_port" >"$WORK/iperf.log" 2>&1 &
PIDS+=($!)

agent() {  # name flags...
  local name=$1; shift
  MERIVANE_AUTHKEY="$(cat "$WORK/authkey")" "$MV" up --no-supervisor --userspace --coord "$coord" \
    --allow-insecure-http --state "$WORK/state-$name" --hostname "$name" --port 0 --api "" --drives "" \
    --no-policies "$@" >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
}
agent web --expose "5201=127.0.0.1:$server_port"
agent laptop --forward "127.0.0.1:$local_port=web:5201"
wait_line "$WORK/laptop.log" 'agent: netmap v[0-9]+: 1 peer' >/dev/null
wait_line "$WORK/web.log" 'agent: exposing ' >/dev/null
sleep 1

measure() {  # port
  iperf3 -c 127.0.0.1 -p "$1" -t "$SECS" -J | rate
}
ours=$(measure "$local_port") || exit 1
ref=$(measure "$server_port") || exit 1
python3 - "$ours" "$ref" <<'EOF'
import sys
ours, ref = int(sys.argv[1]), int(sys.argv[2])
print(f"forward -> expose across two agents: {ours/1e6:.0f} Mbit/s")
print(f"plain loopback TCP:                  {ref/1e6:.0f} Mbit/s")
print(f"userspace/loopback ratio: {ours/ref:.2f}")
EOF
