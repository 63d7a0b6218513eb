#!/usr/bin/env bash
# Two agents in TUN mode in the namespace lab: the development coordination
# server and relay on the lab's server node, device "a" on the internet and
# device "b" behind an easy NAT. Each enrolls with an auth key, creates its
# TUN adapter, and they reach each other by mesh address (ping both ways,
# TCP with iperf3).
#   mesh.sh BUILD_DIR        (exit 77: skipped)
set -uo pipefail
umask 077

BUILD=${1:?usage: mesh.sh BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
MV="$BUILD/src/cmd/merivane/merivane"
COORD="$BUILD/tools/coord/merivane-coord-dev"
RELAY="$BUILD/tools/relay/merivane-relay-dev"

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for t in ip nft ping iperf3; do command -v "$t" >/dev/null || skip "$t is not installed"; done

NAME="mesh$$"
NAME=${NAME:0:12}
source "$HERE/../lab/helpers.sh"

lab up "$NAME" "a:public,b:easy" || skip "the lab could not be built"
SERVER=$(lab addr "$NAME" server)

in_node server "$RELAY" --listen "$SERVER:3340" >"$WORK/relay.out" 2>"$WORK/relay.log" &
PIDS+=($!)
wait_line "$WORK/relay.out" '^relay: listening on udp ' >/dev/null || exit 1

head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/authkey"
in_node server "$COORD" --http "$SERVER:8080" --authkey-file "$WORK/authkey" --relay "$SERVER:3340" \
  --poll-hold 5s >"$WORK/coord.out" 2>"$WORK/coord.log" &
PIDS+=($!)
wait_line "$WORK/coord.out" '^coord: listening on http://' >/dev/null || exit 1

start_agent() {  # node
  MERIVANE_AUTHKEY="$(cat "$WORK/authkey")" in_node "$1" "$MV" up --no-supervisor \
    --coord "http://$SERVER:8080" --allow-insecure-http --state "$WORK/state-$1" --hostname "$1" \
    --tun mv0 --api "" --drives "" >"$WORK/$1.log" 2>&1 &
  PIDS+=($!)
}
start_agent a
start_agent b

addr_of() {  # node
  wait_line "$WORK/$1.log" 'agent: this device is ' | sed -E 's/.*this device is ([0-9.]+) .*/\1/'
}
A=$(addr_of a) || exit 1
B=$(addr_of b) || exit 1
echo "a is $A, b is $B"
wait_line "$WORK/a.log" 'agent: adapter mv0 up with ' >/dev/null || exit 1
wait_line "$WORK/b.log" 'agent: adapter mv0 up with ' >/dev/null || exit 1
wait_line "$WORK/a.log" 'agent: netmap v[0-9]+: 1 peer' 300 >/dev/null || exit 1
wait_line "$WORK/b.log" 'agent: netmap v[0-9]+: 1 peer' 300 >/dev/null || exit 1

check "adapter mv0 has MTU 1280" sh -c "bash '$LAB_SH' exec '$NAME' a ip link show mv0 | grep -q 'mtu 1280'"
# The first packets wait for the handshake and the path discovery.
for _ in $(seq 20); do in_node a ping -c1 -W1 "$B" >/dev/null 2>&1 && break; done
check "ping a -> b" in_node a ping -c 3 -W 2 -i 0.3 "$B"
check "ping b -> a" in_node b ping -c 3 -W 2 -i 0.3 "$A"

in_node b iperf3 -s -1 -B "$B" >"$WORK/iperf-server.log" 2>&1 &
PIDS+=($!)
sleep 0.5
check "tcp a -> b (iperf3, 2 s)" in_node a iperf3 -c "$B" -t 2

if [ "$FAILED" -ne 0 ]; then
  for n in a b; do echo "--- $n.log"; tail -30 "$WORK/$n.log"; done
  exit 1
fi
echo "all passed"
