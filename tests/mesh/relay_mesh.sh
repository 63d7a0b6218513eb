#!/usr/bin/env bash
# Two agents in TUN mode behind hard NATs (no direct path possible) in the
# namespace lab talk through the development relay: ping and TCP by mesh
# address. Then the same two agents again with --relay-over-https while
# their NAT routers drop TCP to the relay's own HTTPS endpoint: the direct
# tunnel dial fails and the tunnel goes through the coordination server.
#   relay_mesh.sh BUILD_DIR        (exit 77: skipped)
set -uo pipefail
umask 077

BUILD=${1:?usage: relay_mesh.sh BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
MV="$BUILD/src/cmd/merivane/merivane"
COORD="$BUILD/tools/coord/merivane-coord-dev"
RELAY="$BUILD/tools/relay/merivane-relay-dev"

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for t in ip nft ping iperf3; do command -v "$t" >/dev/null || skip "$t is not installed"; done

NAME="rmesh$$"
NAME=${NAME:0:12}
source "$HERE/../lab/helpers.sh"

lab up "$NAME" "a:hard,b:hard" >/dev/null || skip "the lab could not be built"
SERVER=$(lab addr "$NAME" server)

# (lab.sh execs into the relay, so $! is the relay itself: it is stopped
# at the end for its counters)
bash "$LAB_SH" exec "$NAME" server "$RELAY" --listen "$SERVER:3340" --https "$SERVER:4443" \
  >"$WORK/relay.out" 2>"$WORK/relay.log" &
RELAY_PID=$!
PIDS+=($RELAY_PID)
wait_line "$WORK/relay.out" '^relay: listening on udp ' >/dev/null || exit 1
PIN=$(wait_line "$WORK/relay.out" '^relay: certificate pin sha256//' | awk '{print $4}') || exit 1

head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/authkey"
in_node server "$COORD" --http "$SERVER:8080" --authkey-file "$WORK/authkey" --relay "$SERVER:3340" \
  --relay-tunnel "$SERVER:3340=https://$SERVER:4443,$PIN" --poll-hold 5s >"$WORK/coord.out" 2>"$WORK/coord.log" &
PIDS+=($!)
wait_line "$WORK/coord.out" '^coord: listening on http://' >/dev/null || exit 1

start_agents() {  # round extra-flags...
  local round=$1 n; shift
  for n in a b; do
    # (lab.sh execs into the agent, so $! is the agent itself)
    MERIVANE_AUTHKEY="$(cat "$WORK/authkey")" bash "$LAB_SH" exec "$NAME" "$n" "$MV" up --no-supervisor \
      --coord "http://$SERVER:8080" --allow-insecure-http --state "$WORK/state-$n" --hostname "$n" \
      --tun mv0 --api "" --drives "" "$@" >"$WORK/$n-$round.log" 2>&1 &
    AGENTS+=($!)
  done
}
stop_agents() {
  for p in "${AGENTS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  for p in "${AGENTS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null; done
  AGENTS=()
}
addr_of() {  # log
  wait_line "$1" 'agent: this device is ' | sed -E 's/.*this device is ([0-9.]+) .*/\1/'
}
talk() {  # round
  local A B
  A=$(addr_of "$WORK/a-$1.log") || return 1
  B=$(addr_of "$WORK/b-$1.log") || return 1
  wait_line "$WORK/a-$1.log" 'agent: netmap v[0-9]+: 1 peer' >/dev/null || return 1
  wait_line "$WORK/b-$1.log" 'agent: netmap v[0-9]+: 1 peer' >/dev/null || return 1
  # The first packets wait for the relay registration and the handshake.
  for _ in $(seq 30); do in_node a ping -c1 -W1 "$B" >/dev/null 2>&1 && break; done
  check "$1: ping a -> b" in_node a ping -c 3 -W 2 -i 0.3 "$B"
  check "$1: ping b -> a" in_node b ping -c 3 -W 2 -i 0.3 "$A"
  in_node b iperf3 -s -1 -B "$B" >"$WORK/iperf-$1.log" 2>&1 &
  PIDS+=($!)
  sleep 0.5
  check "$1: tcp a -> b (iperf3, 2 s)" in_node a iperf3 -c "$B" -t 2
  check "$1: no direct path between hard NATs" sh -c "! grep -q 'direct path to' '$WORK/a-$1.log' '$WORK/b-$1.log'"
}

# Round 1: UDP through the relay.
start_agents udp
talk udp
stop_agents

# Round 2: the HTTPS tunnel, with the relay's own endpoint out of reach.
for n in a b; do
  in_node "$n-nat" nft -f - <<EOF
table ip mvnohttps {
  chain outbound {
    type filter hook forward priority -10; policy accept;
    iifname "lan" ip daddr $SERVER tcp dport 4443 drop
  }
}
EOF
done
start_agents https --relay-over-https
check "https: tunnel as configured" wait_line "$WORK/a-https.log" 'magicsock: relaying over HTTPS \(as configured\)'
check "https: direct dial fails, through the coordination server" \
  wait_line "$WORK/a-https.log" "relay over HTTPS: https://$SERVER:4443: .*going through the coordination server instead"
talk https
stop_agents

# A device's frames wait for the relay's answer to its hello: the relay
# never dropped one as coming from an unregistered sender.
kill "$RELAY_PID" 2>/dev/null
wait "$RELAY_PID" 2>/dev/null
check "relay: no frame from a device before its hello" \
  sh -c "grep 'relay: stopped: ' '$WORK/relay.log' && ! grep 'relay: stopped: ' '$WORK/relay.log' | grep -q 'sender [0-9]'"

if [ "$FAILED" -ne 0 ]; then
  for f in "$WORK"/[ab]-*.log; do echo "--- $(basename "$f")"; tail -25 "$f"; done
  exit 1
fi
echo "all passed"
