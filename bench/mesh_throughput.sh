#!/usr/bin/env bash
# TCP throughput between two agents in TUN mode on a direct path, against two
# wireguard-go interfaces between the same two namespaces, in the same run:
# the namespace lab with devices "a" and "b" on the internet, the development
# coordination server and relay on its server node. iperf3 for both; prints
# both rates and the agent/wireguard-go ratio.
#   bench/mesh_throughput.sh [BUILD_DIR] [SECONDS]      (root)
set -uo pipefail
umask 077

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
SECS=${2:-5}
MV="$BUILD/src/cmd/merivane/merivane"
COORD="$BUILD/tools/coord/merivane-coord-dev"
RELAY="$BUILD/tools/relay/merivane-relay-dev"

[ "$(id -u)" -eq 0 ] || { echo "mesh_throughput: needs root (network namespaces)" >&2; exit 1; }
for t in ip nft iperf3 wireguard-go wg; do
  command -v "$t" >/dev/null || { echo "mesh_throughput: $t is not installed (run scripts/setup)" >&2; exit 1; }
done

NAME="tp$$"
NAME=${NAME:0:12}
source "$ROOT/tests/lab/helpers.sh"
cleanup_extra() { rm -f /var/run/wireguard/wgrefa.sock /var/run/wireguard/wgrefb.sock; }

lab up "$NAME" "a:public,b:public" >/dev/null
SERVER=$(lab addr "$NAME" server)
ADDR_A=$(lab addr "$NAME" a)
ADDR_B=$(lab addr "$NAME" b)

in_node server "$RELAY" --listen "$SERVER:3340" >"$WORK/relay.out" 2>"$WORK/relay.log" &
PIDS+=($!)
wait_line "$WORK/relay.out" '^relay: listening on udp ' >/dev/null || exit 1
head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/authkey"
in_node server "$COORD" --http "$SERVER:8080" --authkey-file "$WORK/authkey" --relay "$SERVER:3340" \
  >"$WORK/coord.out" 2>"$WORK/coord.log" &
PIDS+=($!)
wait_line "$WORK/coord.out" '^coord: listening on http://' >/dev/null || exit 1

for n in a b; do
  MERIVANE_AUTHKEY="$(cat "$WORK/authkey")" in_node "$n" "$MV" up --no-supervisor \
    --coord "http://$SERVER:8080" --allow-insecure-http --state "$WORK/state-$n" --hostname "$n" \
    --tun mv0 --api "" --drives "" >"$WORK/$n.log" 2>&1 &
  PIDS+=($!)
done
MESH_B=$(wait_line "$WORK/b.log" 'agent: this device is ' | sed -E 's/.*this device is ([0-9.]+) .*/\1/') || exit 1
wait_line "$WORK/a.log" 'agent: netmap v[0-9]+: 1 peer' >/dev/null || exit 1
wait_line "$WORK/b.log" 'agent: netmap v[0-9]+: 1 peer' >/dev/null || exit 1
for _ in $(seq 50); do in_node a ping -c1 -W1 "$MESH_B" >/dev/null 2>&1 && break; done

# The reference: wireguard-go between the same namespaces.
wg genkey >"$WORK/ka"; wg pubkey <"$WORK/ka" >"$WORK/pa"
wg genkey >"$WORK/kb"; wg pubkey <"$WORK/kb" >"$WORK/pb"
for n in a b; do
  in_node "$n" wireguard-go -f "wgref$n" >"$WORK/wg-$n.log" 2>&1 &
  PIDS+=($!)
done
# (one name per namespace: the configuration sockets share one folder)
for n in a b; do
  for _ in $(seq 100); do [ -S "/var/run/wireguard/wgref$n.sock" ] && break; sleep 0.05; done
done
in_node a wg set wgrefa private-key "$WORK/ka" listen-port 51900 peer "$(cat "$WORK/pb")" \
  allowed-ips 10.99.0.2/32 endpoint "$ADDR_B:51900"
in_node b wg set wgrefb private-key "$WORK/kb" listen-port 51900 peer "$(cat "$WORK/pa")" \
  allowed-ips 10.99.0.1/32 endpoint "$ADDR_A:51900"
in_node a ip addr add 10.99.0.1/24 dev wgrefa
in_node b ip addr add 10.99.0.2/24 dev wgrefb
in_node a ip link set wgrefa mtu 1280 up
in_node b ip link set wgrefb mtu 1280 up
for _ in $(seq 50); do in_node a ping -c1 -W1 10.99.0.2 >/dev/null 2>&1 && break; done

measure() {  # server-address
  in_node b iperf3 -s -1 -B "$1" >/dev/null 2>&1 &
  local p=$!
  sleep 0.5
  in_node a iperf3 -c "$1" -t "$SECS" -J | rate
  wait "$p" 2>/dev/null
}
ours=$(measure "$MESH_B")
ref=$(measure 10.99.0.2)
python3 - "$ours" "$ref" <<'EOF'
import sys
ours, ref = int(sys.argv[1]), int(sys.argv[2])
print(f"agents (TUN, direct): {ours/1e6:.0f} Mbit/s")
print(f"wireguard-go:         {ref/1e6:.0f} Mbit/s")
print(f"agent/wireguard-go ratio: {ours/ref:.2f}")
EOF
