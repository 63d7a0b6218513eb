#!/usr/bin/env bash
# TCP throughput between two agents in TUN mode, in the namespace lab, over
# the direct path (two devices on the internet), through one relay and
# through two relays over UDP (devices behind hard NATs, each pinned to a
# relay), and through the HTTPS relay tunnel; each as a ratio to the direct
# path measured in the same run. iperf3 for all.
#   bench/relay_throughput.sh [BUILD_DIR] [SECONDS]      (root)
set -uo pipefail
umask 077

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
SECS=${2:-5}
MV="$BUILD/src/cmd/merivane/merivane"
COORD="$BUILD/tools/coord/merivane-coord-dev"
RELAY="$BUILD/tools/relay/merivane-relay-dev"

[ "$(id -u)" -eq 0 ] || { echo "relay_throughput: needs root (network namespaces)" >&2; exit 1; }
for t in ip nft iperf3; do
  command -v "$t" >/dev/null || { echo "relay_throughput: $t is not installed (run scripts/setup)" >&2; exit 1; }
done

NAME="rtp$$"
NAME=${NAME:0:12}
source "$ROOT/tests/lab/helpers.sh"

lab up "$NAME" "p1:public,p2:public,h1:hard,h2:hard" >/dev/null
R1=203.0.113.2
R2=203.0.113.3
in_node server "$RELAY" --listen "$R1:3340" --peers "$R2:3340" --https "$R1:4443" \
  >"$WORK/relay1.out" 2>"$WORK/relay1.log" &
PIDS+=($!)
in_node server "$RELAY" --listen "$R2:3340" --peers "$R1:3340" >"$WORK/relay2.out" 2>"$WORK/relay2.log" &
PIDS+=($!)
wait_line "$WORK/relay1.out" '^relay: listening on udp ' >/dev/null || exit 1
wait_line "$WORK/relay2.out" '^relay: listening on udp ' >/dev/null || exit 1
PIN=$(wait_line "$WORK/relay1.out" '^relay: certificate pin sha256//' | awk '{print $4}') || exit 1
head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/authkey"
in_node server "$COORD" --http "$R1:8080" --authkey-file "$WORK/authkey" --relay "$R1:3340" --relay "$R2:3340" \
  --relay-tunnel "$R1:3340=https://$R1:4443,$PIN" >"$WORK/coord.out" 2>"$WORK/coord.log" &
PIDS+=($!)
wait_line "$WORK/coord.out" '^coord: listening on http://' >/dev/null || exit 1

start() {  # node round flags...
  local n=$1 round=$2; shift 2
  MERIVANE_AUTHKEY="$(cat "$WORK/authkey")" bash "$LAB_SH" exec "$NAME" "$n" "$MV" up --no-supervisor \
    --coord "http://$R1:8080" --allow-insecure-http --state "$WORK/state-$n" --hostname "$n" \
    --tun mv0 --api "" --drives "" "$@" >"$WORK/$n-$round.log" 2>&1 &
  AGENTS+=($!)
}
stop_all() {
  for p in "${AGENTS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  for p in "${AGENTS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null; done
  AGENTS=()
}
# Throughput from node $1 to node $2 (both started for round $3).
measure() {
  local a=$1 b=$2 round=$3 B
  B=$(wait_line "$WORK/$b-$round.log" 'agent: this device is ' | sed -E 's/.*this device is ([0-9.]+) .*/\1/')
  wait_line "$WORK/$a-$round.log" 'agent: netmap v[0-9]+: [1-9] peer' >/dev/null
  for _ in $(seq 40); do in_node "$a" ping -c1 -W1 "$B" >/dev/null 2>&1 && break; done
  sleep 2  # let path discovery settle
  in_node "$b" iperf3 -s -1 -B "$B" >/dev/null 2>&1 &
  local p=$!
  sleep 0.5
  in_node "$a" iperf3 -c "$B" -t "$SECS" -J | rate
  wait "$p" 2>/dev/null
}

start p1 direct; start p2 direct
direct=$(measure p1 p2 direct) || exit 1
stop_all
start h1 one --relay "$R1:3340"; start h2 one --relay "$R1:3340"
one=$(measure h1 h2 one) || exit 1
stop_all
start h1 two --relay "$R1:3340"; start h2 two --relay "$R2:3340"
two=$(measure h1 h2 two) || exit 1
stop_all
start h1 https --relay "$R1:3340" --relay-over-https; start h2 https --relay "$R1:3340" --relay-over-https
https=$(measure h1 h2 https) || exit 1
stop_all

python3 - "$direct" "$one" "$two" "$https" <<'EOF'
import sys
d, one, two, https = (int(x) for x in sys.argv[1:])
print(f"direct path:             {d/1e6:.0f} Mbit/s")
print(f"through one relay:       {one/1e6:.0f} Mbit/s   ratio {one/d:.2f}")
print(f"through two relays:      {two/1e6:.0f} Mbit/s   ratio {two/d:.2f}")
print(f"through the HTTPS tunnel: {https/1e6:.0f} Mbit/s   ratio {https/d:.2f}")
EOF
