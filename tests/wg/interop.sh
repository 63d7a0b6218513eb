#!/usr/bin/env bash
# Interoperability of our engine (mvwg) with wireguard-go, and with itself:
# two network namespaces joined by a veth pair, each running one
# implementation, configured with the stock wg tool. Checks the handshake in
# both directions, ping both ways and TCP both ways; our engine with its UDP
# offloads (segmented sends, coalesced receives) and TUN offloads (TSO and
# checksum offload) on, then off.
# Usage: interop.sh PATH/TO/mvwg       (exit 77: skipped)
set -uo pipefail
umask 077

MVWG=${1:?usage: interop.sh PATH/TO/mvwg}
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for t in ip wg wireguard-go iperf3 ping; do
  command -v "$t" >/dev/null || skip "$t is not installed"
done

NSA="mvwgt-a-$$"; NSB="mvwgt-b-$$"
IFA="mvta$$"; IFB="mvtb$$"
IFA=${IFA:0:15}; IFB=${IFB:0:15}
WORK=$(mktemp -d)
PIDS=()
FAILED=0
PASSED=0

cleanup() {
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null; done
  ip netns del "$NSA" 2>/dev/null
  ip netns del "$NSB" 2>/dev/null
  rm -f "/var/run/wireguard/$IFA.sock" "/var/run/wireguard/$IFB.sock"
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$NSA" && ip netns add "$NSB" || skip "cannot create network namespaces"
ip link add mvv-a$$ type veth peer name mvv-b$$ || skip "cannot create a veth pair"
ip link set mvv-a$$ netns "$NSA"
ip link set mvv-b$$ netns "$NSB"
ip -n "$NSA" addr add 192.168.177.1/24 dev mvv-a$$
ip -n "$NSB" addr add 192.168.177.2/24 dev mvv-b$$
for ns in "$NSA" "$NSB"; do ip -n "$ns" link set lo up; done
ip -n "$NSA" link set mvv-a$$ up
ip -n "$NSB" link set mvv-b$$ up

wg genkey > "$WORK/a.key"; wg pubkey < "$WORK/a.key" > "$WORK/a.pub"
wg genkey > "$WORK/b.key"; wg pubkey < "$WORK/b.key" > "$WORK/b.pub"

check() {  # name command...
  local name=$1; shift
  if "$@" >"$WORK/out" 2>&1; then
    echo "ok   $name"; PASSED=$((PASSED + 1))
  else
    echo "FAIL $name"; sed 's/^/     /' "$WORK/out" | tail -20; FAILED=$((FAILED + 1))
  fi
}

start() {  # impl ns ifname
  local impl=$1 ns=$2 ifn=$3
  if [ "$impl" = ours ]; then
    ip netns exec "$ns" env MERIVANE_UDP_OFFLOAD="$OFFLOAD" MERIVANE_TUN_OFFLOAD="$OFFLOAD" "$MVWG" -f "$ifn" >"$WORK/$ifn.log" 2>&1 &
  else
    ip netns exec "$ns" wireguard-go -f "$ifn" >"$WORK/$ifn.log" 2>&1 &
  fi
  PIDS+=($!)
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$ifn.sock" ] && return 0; sleep 0.05; done
  echo "$impl did not open its configuration socket"; cat "$WORK/$ifn.log"; return 1
}

stop_all() {
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null; done
  PIDS=()
}

handshake_done() {  # ns ifname
  local t
  t=$(ip netns exec "$1" wg show "$2" latest-handshakes | awk '{print $2}')
  [ -n "$t" ] && [ "$t" -gt 0 ]
}

scenario() {  # implA implB
  local a=$1 b=$2 label="$1 <-> $2"
  [ "$OFFLOAD" = 1 ] || label="$label (offloads off)"
  echo "== $label"
  start "$a" "$NSA" "$IFA" || { FAILED=$((FAILED + 1)); return; }
  start "$b" "$NSB" "$IFB" || { FAILED=$((FAILED + 1)); stop_all; return; }
  ip netns exec "$NSA" wg set "$IFA" private-key "$WORK/a.key" listen-port 51820 \
    peer "$(cat "$WORK/b.pub")" endpoint 192.168.177.2:51821 allowed-ips 10.177.0.2/32
  ip netns exec "$NSB" wg set "$IFB" private-key "$WORK/b.key" listen-port 51821 \
    peer "$(cat "$WORK/a.pub")" allowed-ips 10.177.0.1/32
  ip -n "$NSA" addr add 10.177.0.1/24 dev "$IFA"; ip -n "$NSA" link set "$IFA" up
  ip -n "$NSB" addr add 10.177.0.2/24 dev "$IFB"; ip -n "$NSB" link set "$IFB" up

  check "$label: ping from $a to $b (handshake started by $a)" \
    ip netns exec "$NSA" ping -c 3 -i 0.2 -W 3 10.177.0.2
  check "$label: $a shows the handshake" handshake_done "$NSA" "$IFA"
  check "$label: $b shows the handshake" handshake_done "$NSB" "$IFB"
  check "$label: ping from $b to $a" ip netns exec "$NSB" ping -c 3 -i 0.2 -W 3 10.177.0.1
  ip netns exec "$NSB" timeout 10 iperf3 -s -1 -B 10.177.0.2 -p 5201 >/dev/null 2>&1 &
  local srv=$!
  sleep 0.3
  check "$label: TCP from $a to $b" ip netns exec "$NSA" timeout 10 iperf3 -c 10.177.0.2 -p 5201 -n 4M
  wait $srv 2>/dev/null
  ip netns exec "$NSB" timeout 10 iperf3 -s -1 -B 10.177.0.2 -p 5201 >/dev/null 2>&1 &
  srv=$!
  sleep 0.3
  check "$label: TCP from $b to $a" ip netns exec "$NSA" timeout 10 iperf3 -c 10.177.0.2 -p 5201 -n 4M -R
  wait $srv 2>/dev/null
  check "$label: wg showconf of $a" bash -c "ip netns exec $NSA wg showconf $IFA | grep -q 'Endpoint = 192.168.177.2:51821'"
  check "$label: $b learned $a's endpoint" bash -c "ip netns exec $NSB wg show $IFB endpoints | grep -q '192.168.177.1:51820'"
  stop_all
  ip -n "$NSA" link del "$IFA" 2>/dev/null
  ip -n "$NSB" link del "$IFB" 2>/dev/null
  sleep 0.2
}

OFFLOAD=1
scenario ours go
scenario go ours
scenario ours ours
OFFLOAD=0
scenario ours go
scenario go ours
scenario ours ours

echo "$PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
