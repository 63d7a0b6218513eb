#!/usr/bin/env bash
# The subnet router's forwarder under load, in the namespace lab: agents "a"
# (client) and "r" (subnet router for 10.99.0.0/24, with a LAN host
# 10.99.0.10 behind it) in TUN mode.
#  1. TCP throughput (iperf3) from a to the LAN host through r's forwarder,
#     against a to r's own mesh address (the direct mesh path between the
#     same two agents), in the same run; prints both and the ratio.
#  2. N concurrent TCP connections (default 1000) from a to the LAN host
#     through the forwarder, each moving a little data: how many complete,
#     r's resident memory growth per connection and its thread count at the
#     peak.
#   bench/routes_throughput.sh [BUILD_DIR] [SECONDS] [CONNECTIONS]      (root)
set -uo pipefail
umask 077
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
SECS=${2:-5}
CONNS=${3:-1000}
MV="$BUILD/src/cmd/merivane/merivane"
COORD="$BUILD/tools/coord/merivane-coord-dev"
RELAY="$BUILD/tools/relay/merivane-relay-dev"
[ "$(id -u)" -eq 0 ] || { echo "routes_throughput: needs root (network namespaces)" >&2; exit 1; }
for t in ip nft iperf3 python3 curl; do
  command -v "$t" >/dev/null || { echo "routes_throughput: $t is not installed (run scripts/setup)" >&2; exit 1; }
done
NAME="rb$$"
NAME=${NAME:0:12}
source "$ROOT/tests/lab/helpers.sh"
lab up "$NAME" "a:public,r:public" >/dev/null
SERVER=$(lab addr "$NAME" server)
NS() { echo "mvlab-$NAME-$1"; }
ip netns add "$(NS lan)"
ip -n "$(NS r)" link add eth1 type veth peer name eth0 netns "$(NS lan)"
ip -n "$(NS r)" addr add 10.99.0.1/24 dev eth1
ip -n "$(NS r)" link set eth1 up
ip -n "$(NS lan)" addr add 10.99.0.10/24 dev eth0
ip -n "$(NS lan)" link set eth0 up
ip -n "$(NS lan)" link set lo up

in_node server "$RELAY" --listen "$SERVER:3340" >"$WORK/relay.out" 2>"$WORK/relay.log" &
PIDS+=($!)
wait_line "$WORK/relay.out" '^relay: listening on udp ' >/dev/null || exit 1
head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/authkey"
head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/control"
in_node server "$COORD" --http "$SERVER:8080" --authkey-file "$WORK/authkey" --relay "$SERVER:3340" \
  --control 127.0.0.1:8081 --control-token-file "$WORK/control" >"$WORK/coord.out" 2>"$WORK/coord.log" &
PIDS+=($!)
wait_line "$WORK/coord.out" '^coord: listening on http://' >/dev/null || exit 1
declare -A AGENT
for n in a r; do
  extra=()
  [ "$n" = r ] && extra=(--advertise-routes 10.99.0.0/24)
  MERIVANE_AUTHKEY="$(cat "$WORK/authkey")" ip netns exec "$(NS "$n")" "$MV" up --no-supervisor \
    --coord "http://$SERVER:8080" --allow-insecure-http --state "$WORK/state-$n" --hostname "$n" \
    --tun mv0 --api "" --drives "" "${extra[@]}" >"$WORK/$n.log" 2>&1 &
  AGENT[$n]=$!
  PIDS+=($!)
done
MESH_R=$(wait_line "$WORK/r.log" 'agent: this device is ' | sed -E 's/.*this device is ([0-9.]+) .*/\1/') || exit 1
wait_line "$WORK/a.log" 'agent: netmap v[0-9]+: 1 peer' >/dev/null || exit 1
RID=$(in_node server curl -sf -H "X-Control-Token: $(cat "$WORK/control")" http://127.0.0.1:8081/control/devices |
  python3 -c 'import json,sys; print([d["id"] for d in json.load(sys.stdin) if d["hostname"]=="r"][0])')
in_node server curl -sf -X POST -H "X-Control-Token: $(cat "$WORK/control")" --data '{"routes":["10.99.0.0/24"]}' \
  "http://127.0.0.1:8081/control/devices/$RID/routes" >/dev/null
wait_line "$WORK/r.log" 'routes: forwarding for other devices' >/dev/null || exit 1
for _ in $(seq 100); do in_node a ping -c1 -W1 10.99.0.10 >/dev/null 2>&1 && break; sleep 0.1; done
for _ in $(seq 50); do in_node a ping -c1 -W1 "$MESH_R" >/dev/null 2>&1 && break; done

measure() {  # node-running-the-server server-address
  ip netns exec "$(NS "$1")" iperf3 -s -1 -B "$2" >/dev/null 2>&1 &
  local p=$!
  sleep 0.5
  in_node a iperf3 -c "$2" -t "$SECS" -J | rate
  wait "$p" 2>/dev/null
}
fwd=$(measure lan 10.99.0.10)
direct=$(measure r "$MESH_R")
python3 - "$fwd" "$direct" <<'PY'
import sys
fwd, direct = int(sys.argv[1]), int(sys.argv[2])
print(f"through r's forwarder to the LAN host: {fwd/1e6:.0f} Mbit/s")
print(f"direct mesh path a -> r:               {direct/1e6:.0f} Mbit/s")
print(f"forwarder/direct ratio: {fwd/direct:.2f}")
PY

# Many connections at once: a server on the LAN host that answers each
# connection after all of them are open, so that they are carried together.
ip netns exec "$(NS lan)" python3 - "$CONNS" >"$WORK/many-server.log" 2>&1 <<'PY' &
import selectors, socket, sys
n = int(sys.argv[1])
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("10.99.0.10", 9000)); ls.listen(4096)
conns = []
while len(conns) < n:
    c, _ = ls.accept(); conns.append(c)
open("/dev/stdout", "w").write("all open\n")
import time; time.sleep(float(2))
for c in conns:
    c.sendall(b"x" * 4096); c.close()
PY
PIDS+=($!)
sleep 0.5
rss() { awk '/^VmRSS/ {print $2}' "/proc/${AGENT[r]}/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/${AGENT[r]}/status"; }
before=$(rss)
ip netns exec "$(NS a)" python3 - "$CONNS" "$WORK/many-server.log" >"$WORK/many.out" 2>&1 <<'PY' &
import socket, sys, time, threading
n = int(sys.argv[1])
socks = []
for i in range(n):
    s = socket.create_connection(("10.99.0.10", 9000), timeout=30)
    socks.append(s)
done = 0
lock = threading.Lock()
def read(s):
    global done
    got = 0
    s.settimeout(60)
    try:
        while True:
            b = s.recv(65536)
            if not b: break
            got += len(b)
    except Exception:
        pass
    if got == 4096:
        with lock: done += 1
ts = [threading.Thread(target=read, args=(s,)) for s in socks]
for t in ts: t.start()
for t in ts: t.join()
print(f"completed {done} of {n}")
PY
client=$!
peak=$before
peakThreads=0
for _ in $(seq 600); do
  r=$(rss); t=$(threads)
  [ "$r" -gt "$peak" ] && peak=$r
  [ "$t" -gt "$peakThreads" ] && peakThreads=$t
  grep -q "all open" "$WORK/many-server.log" 2>/dev/null && break
  sleep 0.1
done
r=$(rss); t=$(threads)
[ "$r" -gt "$peak" ] && peak=$r
[ "$t" -gt "$peakThreads" ] && peakThreads=$t
wait "$client"
cat "$WORK/many.out"
echo "r's resident memory: $before KiB before, $peak KiB with $CONNS connections open" \
  "($(( (peak - before) * 1024 / CONNS )) bytes per connection); threads at the peak: $peakThreads"
