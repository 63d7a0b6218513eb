#!/usr/bin/env bash
# Key rotation between two talking devices in the namespace lab: the
# development coordination server and relay on the server node, device "a"
# on the internet and "b" behind an easy NAT, both in TUN mode. "a" replaces
# its key every 20 s while it pings "b" every 10 ms. b must get a's new key
# in its map and the pings must go on after the rotation; the script prints
# the longest gap between two replies across the rotation.
#   rotate_mesh.sh BUILD_DIR        (exit 77: skipped)
set -uo pipefail
umask 077

BUILD=${1:?usage: rotate_mesh.sh BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
MV="$BUILD/src/cmd/merivane/merivane"
COORD="$BUILD/tools/coord/merivane-coord-dev"
RELAY="$BUILD/tools/relay/merivane-relay-dev"
ROTATING="$BUILD/tests/mesh_rotating_agent"

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for t in ip nft ping python3; do command -v "$t" >/dev/null || skip "$t is not installed"; done

NAME="rot$$"
NAME=${NAME:0:12}
source "$HERE/../lab/helpers.sh"

lab up "$NAME" "a:public,b:easy" || skip "the lab could not be built"
SERVER=$(lab addr "$NAME" server)

in_node server "$RELAY" --listen "$SERVER:3340" >"$WORK/relay.out" 2>"$WORK/relay.log" &
PIDS+=($!)
wait_line "$WORK/relay.out" '^relay: listening on udp ' >/dev/null || exit 1

head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/authkey"
in_node server "$COORD" --http "$SERVER:8080" --authkey-file "$WORK/authkey" --relay "$SERVER:3340" --poll-hold 5s >"$WORK/coord.out" 2>"$WORK/coord.log" &
PIDS+=($!)
wait_line "$WORK/coord.out" '^coord: listening on http://' >/dev/null || exit 1

MERIVANE_AUTHKEY="$(cat "$WORK/authkey")" in_node a "$ROTATING" --coord "http://$SERVER:8080" \
  --state "$WORK/state-a" --hostname a --tun mv0 --every 20s >"$WORK/a.log" 2>&1 &
PIDS+=($!)
MERIVANE_AUTHKEY="$(cat "$WORK/authkey")" in_node b "$MV" up --no-supervisor \
  --coord "http://$SERVER:8080" --allow-insecure-http --state "$WORK/state-b" --hostname b \
  --tun mv0 --api "" --drives "" >"$WORK/b.log" 2>&1 &
PIDS+=($!)

addr_of() {  # node
  wait_line "$WORK/$1.log" 'agent: this device is ' | sed -E 's/.*this device is ([0-9.]+) .*/\1/'
}
A=$(addr_of a) || exit 1
B=$(addr_of b) || exit 1
echo "a is $A, b is $B"
wait_line "$WORK/a.log" 'agent: netmap v[0-9]+: 1 peer' 300 >/dev/null || exit 1
wait_line "$WORK/b.log" 'agent: netmap v[0-9]+: 1 peer' 300 >/dev/null || exit 1
for _ in $(seq 20); do in_node a ping -c1 -W1 "$B" >/dev/null 2>&1 && break; done
check "ping a -> b before the rotation" in_node a ping -c 3 -W 2 -i 0.3 "$B"

# Ping every 10 ms (timestamps on the replies) until 5 s after the rotation.
in_node a ping -D -n -i 0.01 -W 1 "$B" >"$WORK/ping.log" 2>&1 &
PING=$!
PIDS+=($PING)
if wait_line "$WORK/a.log" "keys: replaced this device's key" 600 >"$WORK/rotated"; then
  sleep 5
  kill "$PING" 2>/dev/null
  wait "$PING" 2>/dev/null
  cat "$WORK/rotated"
  check "b dropped a's old key from its peers" grep -q 'agent: peer .* removed' "$WORK/b.log"
  python3 - "$WORK/ping.log" >"$WORK/gap" <<'PY'
import re, sys
ts = [float(m.group(1)) for m in (re.match(r"\[(\d+\.\d+)\] \d+ bytes from", l) for l in open(sys.argv[1])) if m]
if len(ts) < 2:
    sys.exit("too few replies: %d" % len(ts))
gaps = [b - a for a, b in zip(ts, ts[1:])]
print("%d replies, longest gap between replies: %.0f ms" % (len(ts), max(gaps) * 1000))
PY
  check "pings go on after the rotation" sh -c "tail -n 5 '$WORK/ping.log' | grep -q 'bytes from'"
  cat "$WORK/gap"
else
  FAILED=$((FAILED + 1))
  echo "FAIL a did not replace its key"
fi

if [ "$FAILED" -ne 0 ]; then
  for n in a b; do echo "--- $n.log"; tail -30 "$WORK/$n.log"; done
  exit 1
fi
echo "all passed"
