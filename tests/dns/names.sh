#!/usr/bin/env bash
# The mesh name service in the namespace lab: two agents in TUN mode ("a" on
# the internet, "b" behind an easy NAT) and one in userspace mode ("c"). dig
# on "a" asks the name service at 100.100.100.100 over UDP and TCP for the
# other device by name (A, AAAA), by reverse name, for an unknown device and
# for a public name; a split domain is answered by dnsmasq on the server
# node, after the first split server (silent) has had its 2 s. "c" reaches
# a web page on "b" through --forward by the device's name.
#   names.sh BUILD_DIR        (exit 77: skipped)
set -uo pipefail
umask 077

BUILD=${1:?usage: names.sh BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
MV="$BUILD/src/cmd/merivane/merivane"
COORD="$BUILD/tools/coord/merivane-coord-dev"
RELAY="$BUILD/tools/relay/merivane-relay-dev"

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for t in ip nft dig dnsmasq python3 curl; do command -v "$t" >/dev/null || skip "$t is not installed"; done

NAME="dns$$"
NAME=${NAME:0:12}
source "$HERE/../lab/helpers.sh"

lab up "$NAME" "a:public,b:easy,c:public" || skip "the lab could not be built"
SERVER=$(lab addr "$NAME" server)  # 203.0.113.2; the server node also has 203.0.113.3
SILENT=203.0.113.3

in_node server "$RELAY" --listen "$SERVER:3340" >"$WORK/relay.out" 2>"$WORK/relay.log" &
PIDS+=($!)
wait_line "$WORK/relay.out" '^relay: listening on udp ' >/dev/null || exit 1

head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/authkey"
head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/control"
in_node server "$COORD" --http "$SERVER:8080" --authkey-file "$WORK/authkey" --relay "$SERVER:3340" \
  --control 127.0.0.1:8081 --control-token-file "$WORK/control" \
  --poll-hold 5s >"$WORK/coord.out" 2>"$WORK/coord.log" &
PIDS+=($!)
wait_line "$WORK/coord.out" '^coord: listening on http://' >/dev/null || exit 1

# The split domain's servers: one that never answers, then dnsmasq.
in_node server python3 -c '
import socket, sys, threading
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind((sys.argv[1], 53))
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); t.bind((sys.argv[1], 53)); t.listen(16)
held = []
def hold():
    while True: held.append(t.accept())
threading.Thread(target=hold, daemon=True).start()
while True: u.recvfrom(4096)
' "$SILENT" >"$WORK/silent.log" 2>&1 &
PIDS+=($!)
in_node server dnsmasq --keep-in-foreground --no-resolv --no-hosts --no-poll --bind-interfaces \
  --listen-address="$SERVER" --port=53 --pid-file="$WORK/dnsmasq.pid" --user=root \
  --host-record=host.corp.example,10.1.1.80 >"$WORK/dnsmasq.log" 2>&1 &
PIDS+=($!)

# The control interface listens on the server node's loopback.
in_node server curl -sf -o "$WORK/dns.json" -X PUT -H "X-Control-Token: $(cat "$WORK/control")" \
  --data "{\"split\":[{\"domain\":\"corp.example\",\"servers\":[\"$SILENT\",\"$SERVER\"]}]}" \
  http://127.0.0.1:8081/control/networks/default/dns || { echo "could not set the split domain"; exit 1; }

start_agent() {  # node [extra flags...]
  local n=$1; shift
  MERIVANE_AUTHKEY="$(cat "$WORK/authkey")" in_node "$n" "$MV" up --no-supervisor \
    --coord "http://$SERVER:8080" --allow-insecure-http --state "$WORK/state-$n" --hostname "$n" \
    --api "" --drives "" "$@" >"$WORK/$n.log" 2>&1 &
  PIDS+=($!)
}
start_agent a --tun mv0
start_agent b --tun mv0
start_agent c --userspace --forward 127.0.0.1:8090=b:8000

addr_of() {  # node
  wait_line "$WORK/$1.log" 'agent: this device is ' | sed -E 's/.*this device is ([0-9.]+) .*/\1/'
}
A=$(addr_of a) || exit 1
B=$(addr_of b) || exit 1
echo "a is $A, b is $B"
B6=$(wait_line "$WORK/b.log" 'agent: adapter mv0 has ' | sed -E 's/.* has ([0-9a-f:]+).*/\1/') || exit 1
for n in a b c; do wait_line "$WORK/$n.log" 'agent: netmap v[0-9]+: 2 peer' 300 >/dev/null || exit 1; done
wait_line "$WORK/a.log" 'names: ' >/dev/null || exit 1

DOMAIN=default.merivane
q() {  # dig arguments...: the short answer from node a
  in_node a dig @100.100.100.100 +time=5 +tries=1 +short "$@"
}
status_of() {  # dig arguments...: the status word
  in_node a dig @100.100.100.100 +time=5 +tries=1 "$@" | sed -nE 's/.*status: ([A-Z]+),.*/\1/p'
}
expect() {  # want command...
  local want=$1; shift
  local got
  got=$("$@")
  [ "$got" = "$want" ] || { echo "want '$want', got '$got'"; return 1; }
}
# The time one dig takes, in milliseconds, must be at least $1.
slow_split() {  # min-ms dig-flags...
  local min=$1; shift
  local t0 t1 got
  t0=$(date +%s%N)
  got=$(q "$@" host.corp.example A)
  t1=$(date +%s%N)
  [ "$got" = "10.1.1.80" ] || { echo "got '$got'"; return 1; }
  [ $(((t1 - t0) / 1000000)) -ge "$min" ] || { echo "answered in $(((t1 - t0) / 1000000)) ms"; return 1; }
}

for proto in "" "+tcp"; do
  label=${proto:-+udp}
  check "$label: b by name (A)" expect "$B" q $proto "b.$DOMAIN" A
  check "$label: B in any letter case" expect "$B" q $proto "B.Default.Merivane." A
  check "$label: b by name (AAAA)" expect "$B6" q $proto "b.$DOMAIN" AAAA
  check "$label: b by reverse name" expect "b.$DOMAIN." q $proto -x "$B"
  check "$label: unknown device: name error" expect NXDOMAIN status_of $proto "nothing.$DOMAIN" A
  check "$label: public name without upstream: refused" expect REFUSED status_of $proto example.com A
  check "$label: split domain from the second server after 2 s" slow_split 2000 $proto
done
check "log: devices reachable by name" grep -q "names: devices can be reached by name, e.g. a.$DOMAIN" "$WORK/a.log"

# --forward by device name in userspace mode.
in_node b python3 -m http.server 8000 --bind "$B" --directory "$HERE" >"$WORK/http.log" 2>&1 &
PIDS+=($!)
wait_line "$WORK/c.log" 'agent: forwarding 127.0.0.1:8090 -> b:8000' >/dev/null || exit 1
fetch() {
  for _ in $(seq 20); do
    in_node c curl -sf --max-time 5 http://127.0.0.1:8090/names.sh 2>/dev/null | grep -q 'mesh name service' && return 0
    sleep 0.5
  done
  return 1
}
check "userspace --forward to b by name" fetch

if [ "$FAILED" -ne 0 ]; then
  for n in a b c; do echo "--- $n.log"; tail -30 "$WORK/$n.log"; done
  exit 1
fi
echo "all passed"
