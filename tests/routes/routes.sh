#!/usr/bin/env bash
# Subnet routes, an exit node and the kill switch in the namespace lab. Three
# agents in TUN mode: "r" offers 10.99.0.0/24, a LAN segment behind it with a
# web server and ping on 10.99.0.10; "e" offers itself as exit node, with an
# "internet" host 198.51.100.10 behind it (one router hop away, so that it is
# not on e's own LAN); "a" is the client, started with --exit-node e
# --kill-switch and its status API on (the exit-node command is run in its
# namespace, where that address is a's own loopback). a has a default route towards the lab's server node, so
# that traffic which leaks past the tunnel leaves a's eth0, where an nft
# counter sees it.
#   routes.sh BUILD_DIR        (exit 77: skipped)
set -uo pipefail
umask 077

BUILD=${1:?usage: routes.sh BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
MV="$BUILD/src/cmd/merivane/merivane"
COORD="$BUILD/tools/coord/merivane-coord-dev"
RELAY="$BUILD/tools/relay/merivane-relay-dev"

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for t in ip nft python3 curl ping; do command -v "$t" >/dev/null || skip "$t is not installed"; done

NAME="rt$$"
NAME=${NAME:0:12}
source "$HERE/../lab/helpers.sh"

lab up "$NAME" "a:public,r:public,e:public" >/dev/null || skip "the lab could not be built"
SERVER=$(lab addr "$NAME" server)
NS() { echo "mvlab-$NAME-$1"; }  # lab.sh removes every namespace of the lab

# r's LAN: 10.99.0.0/24 with the host 10.99.0.10.
ip netns add "$(NS lan)"
ip -n "$(NS r)" link add eth1 type veth peer name eth0 netns "$(NS lan)"
ip -n "$(NS r)" addr add 10.99.0.1/24 dev eth1
ip -n "$(NS r)" link set eth1 up
ip -n "$(NS lan)" addr add 10.99.0.10/24 dev eth0
ip -n "$(NS lan)" link set eth0 up
ip -n "$(NS lan)" link set lo up
# e's way to the "internet" host: a link 10.98.0.0/24 and a route beyond it.
ip netns add "$(NS www)"
ip -n "$(NS e)" link add eth1 type veth peer name eth0 netns "$(NS www)"
ip -n "$(NS e)" addr add 10.98.0.1/24 dev eth1
ip -n "$(NS e)" link set eth1 up
ip -n "$(NS e)" route add 198.51.100.0/24 via 10.98.0.2
ip -n "$(NS www)" addr add 10.98.0.2/24 dev eth0
ip -n "$(NS www)" addr add 198.51.100.10/32 dev eth0
ip -n "$(NS www)" link set eth0 up
ip -n "$(NS www)" link set lo up
# a: a default route (towards the server node, which routes nowhere) and
# the leak counter.
ip -n "$(NS a)" route add default via "$SERVER"
ip netns exec "$(NS a)" nft -f - <<'EOF'
table inet leak {
  chain out {
    type filter hook output priority filter; policy accept;
    oifname "eth0" ip daddr 198.51.100.10 counter
  }
}
EOF
leaked() { ip netns exec "$(NS a)" nft list table inet leak | sed -nE 's/.*counter packets ([0-9]+).*/\1/p'; }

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

ip netns exec "$(NS lan)" python3 -m http.server 8000 --bind 10.99.0.10 --directory "$HERE" >"$WORK/lan-http.log" 2>&1 &
PIDS+=($!)
ip netns exec "$(NS www)" python3 -m http.server 8000 --bind 198.51.100.10 --directory "$HERE" >"$WORK/www-http.log" 2>&1 &
PIDS+=($!)

declare -A AGENT
start_agent() {  # node [extra flags...]
  local n=$1; shift
  # Started straight through ip netns exec, so that $! is the agent itself.
  MERIVANE_AUTHKEY="$(cat "$WORK/authkey")" ip netns exec "$(NS "$n")" "$MV" up --no-supervisor \
    --coord "http://$SERVER:8080" --allow-insecure-http --state "$WORK/state-$n" --hostname "$n" \
    --api "" --drives "" --tun mv0 "$@" >>"$WORK/$n.log" 2>&1 &
  AGENT[$n]=$!
  PIDS+=($!)
}
stop_agent() {  # node [signal]
  kill "-${2:-TERM}" "${AGENT[$1]}" 2>/dev/null
  wait "${AGENT[$1]}" 2>/dev/null
}
ctl() {  # method path [body]
  in_node server curl -sf -X "$1" -H "X-Control-Token: $(cat "$WORK/control")" ${3:+--data "$3"} \
    "http://127.0.0.1:8081/control$2"
}
device_id() {  # hostname
  ctl GET /devices | python3 -c '
import json, sys
for d in json.load(sys.stdin):
    if d["hostname"] == sys.argv[1]: print(d["id"])' "$1"
}
# Waits up to $1 tenths of a second for a command to succeed.
eventually() {  # tries command...
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  "$@"
}
fails() { ! "$@"; }
curl_from_a() { in_node a curl -sf --max-time 3 "$@"; }

start_agent r --advertise-routes 10.99.0.0/24
start_agent e --advertise-exit-node
start_agent a --exit-node e --kill-switch --api 127.0.0.1:41112
for n in a r e; do wait_line "$WORK/$n.log" 'agent: netmap v[0-9]+: 2 peer' 300 >/dev/null || exit 1; done
R=$(wait_line "$WORK/r.log" 'agent: this device is ' | sed -E 's/.*this device is ([0-9.]+) .*/\1/')

# Before any approval: nothing is routed, and the kill switch blocks the
# internet from the start.
check "r offers and waits for approval" wait_line "$WORK/r.log" \
  "routes: offering to forward; waiting for an administrator to approve it"
check "a blocks the internet from the start" wait_line "$WORK/a.log" \
  'routes: exit node "e" is unavailable: internet traffic is blocked until it is back \(kill switch\)'
check "no route to r's LAN before approval" test -z "$(ip -n "$(NS a)" route show 10.99.0.0/24)"
check "the internet is routed into the adapter" eventually 50 bash -c \
  "ip -n $(NS a) route show 0.0.0.0/1 | grep -q 'dev mv0'"
check "blocked: nothing reaches the internet host" fails curl_from_a http://198.51.100.10:8000/routes.sh
check "blocked: nothing left a's eth0" test "$(leaked)" = 0

RID=$(device_id r)
EID=$(device_id e)
ctl POST "/devices/$RID/routes" '{"routes":["10.99.0.0/24"]}' >/dev/null || { echo "approving r failed"; exit 1; }
check "r forwards once approved" wait_line "$WORK/r.log" 'routes: forwarding for other devices: 10.99.0.0/24'
check "a routes r's LAN into the adapter" eventually 100 bash -c \
  "ip -n $(NS a) route show 10.99.0.0/24 | grep -q 'dev mv0'"
check "ping through the subnet router" eventually 50 in_node a ping -c 1 -W 2 10.99.0.10
check "TCP through the subnet router" eventually 50 bash -c \
  "ip netns exec $(NS a) curl -sf --max-time 3 http://10.99.0.10:8000/routes.sh | grep -q 'Subnet routes'"
check "the LAN host sees r as the client" grep -q '^10.99.0.1 ' "$WORK/lan-http.log"
# r runs its tunnel device in pump mode; the name service still answers there.
A=$(wait_line "$WORK/a.log" 'agent: this device is ' | sed -E 's/.*this device is ([0-9.]+) .*/\1/')
if command -v dig >/dev/null; then
  check "names answered on the forwarding device" bash -c \
    "test \"\$(ip netns exec $(NS r) dig @100.100.100.100 +time=3 +tries=1 +short a.default.merivane A)\" = $A"
fi

ctl POST "/devices/$EID/routes" '{"routes":[],"exit_node":true}' >/dev/null || { echo "approving e failed"; exit 1; }
check "e forwards as exit node" wait_line "$WORK/e.log" \
  'routes: forwarding for other devices: the internet \(exit node\)'
check "a uses e" wait_line "$WORK/a.log" 'internet traffic goes through the exit node e \(IPv4; IPv6 is blocked meanwhile\)'
check "a's own connections stay on eth0" wait_line "$WORK/a.log" "routes: Merivane's own connections stay on eth0"
check "IPv6 internet blackholed while e has no IPv6" eventually 50 bash -c \
  "ip -n $(NS a) -6 route show proto 109 | grep -q 'blackhole ::/1'"
check "TCP to the internet host through e" eventually 50 bash -c \
  "ip netns exec $(NS a) curl -sf --max-time 3 http://198.51.100.10:8000/routes.sh | grep -q 'Subnet routes'"
check "the internet host sees e as the client" grep -q '^10.98.0.1 ' "$WORK/www-http.log"
check "ping to the internet host through e" in_node a ping -c 1 -W 2 198.51.100.10
check "e does not carry exit traffic to its own LAN" fails in_node a ping -c 1 -W 2 10.98.0.2
check "nothing went direct" test "$(leaked)" = 0

# The choice through the command at the device: the listing, a device that
# is no exit node refused, off (the internet routes leave the adapter; no
# traffic is sent meanwhile), then e chosen again.
exit_node() { ip netns exec "$(NS a)" "$MV" exit-node "$@" 2>&1; }
lists_e_in_use() { exit_node | grep -Eq '^  e +.*online, in use'; }
refuses_r() { local out; ! out=$(exit_node use r) && grep -q "isn't an exit node" <<<"$out"; }
says() { local out; out=$(exit_node "${@:2}") && grep -qF "$1" <<<"$out"; }  # text args...
check "the listing shows e in use" lists_e_in_use
check "r is refused as exit node" refuses_r
check "off through the command" says "Internet traffic goes out directly again." off
check "off: the internet is no longer routed into the adapter" eventually 100 bash -c \
  "! ip -n $(NS a) route show 0.0.0.0/1 | grep -q 'dev mv0'"
check "use e through the command" says "Internet traffic now goes through e." use e
check "TCP through e again" eventually 100 bash -c \
  "ip netns exec $(NS a) curl -sf --max-time 3 http://198.51.100.10:8000/routes.sh | grep -q 'Subnet routes'"
check "still nothing went direct" test "$(leaked)" = 0

# The exit node goes away: with the kill switch nothing leaves a, the mesh
# still works, and traffic resumes when it is back.
stop_agent e
ctl POST "/devices/$EID/routes" '{"routes":[],"exit_node":false}' >/dev/null
check "a blocks when the exit node is gone" wait_line "$WORK/a.log" \
  'routes: exit node "e" is unavailable: internet traffic is blocked until it is back \(kill switch\)'
check "blocked: the internet host is not reached" fails curl_from_a http://198.51.100.10:8000/routes.sh
check "blocked: the mesh still works" in_node a ping -c 1 -W 2 "$R"
check "blocked: still nothing left a's eth0" test "$(leaked)" = 0
start_agent e --advertise-exit-node
ctl POST "/devices/$EID/routes" '{"routes":[],"exit_node":true}' >/dev/null
check "traffic resumes when the exit node is back" eventually 300 bash -c \
  "ip netns exec $(NS a) curl -sf --max-time 3 http://198.51.100.10:8000/routes.sh | grep -q 'Subnet routes'"

# The exit node stops but stays approved (offline, still in the map): the
# internet routes still lead into the adapter, so nothing leaves a at all,
# and the mesh works on; traffic resumes when it runs again.
stop_agent e
check "stopped: the internet host is not reached" fails curl_from_a http://198.51.100.10:8000/routes.sh
check "stopped: the mesh still works" in_node a ping -c 1 -W 2 "$R"
check "stopped: nothing left a's eth0" test "$(leaked)" = 0
start_agent e --advertise-exit-node
check "traffic resumes when the stopped exit node runs again" eventually 300 bash -c \
  "ip netns exec $(NS a) curl -sf --max-time 3 http://198.51.100.10:8000/routes.sh | grep -q 'Subnet routes'"

# Killed while blocking, the blackholes stay; the next start clears them,
# and a clean stop leaves no route of the agent behind.
stop_agent e
ctl POST "/devices/$EID/routes" '{"routes":[],"exit_node":false}' >/dev/null
eventually 300 bash -c "ip -n $(NS a) -6 route show proto 109 | grep -q blackhole" >/dev/null
stop_agent a KILL
check "after kill -9 the blackholes remain" bash -c "ip -n $(NS a) -6 route show proto 109 | grep -q blackhole"
start_agent a
check "the next start clears them" eventually 100 bash -c \
  "test -z \"\$(ip -n $(NS a) -6 route show proto 109)\""
wait_line "$WORK/a.log" 'agent: netmap v[0-9]+: 2 peer' 300 >/dev/null
stop_agent a
check "a clean stop leaves no route behind" bash -c \
  "test -z \"\$(ip -n $(NS a) route show proto 109; ip -n $(NS a) -6 route show proto 109)\""
# With no exit node and no kill switch, the same request goes direct: the
# counter does count a leak.
curl_from_a --max-time 1 http://198.51.100.10:8000/ >/dev/null 2>&1
check "the leak counter sees direct traffic" test "$(leaked)" -gt 0

if [ "$FAILED" -ne 0 ]; then
  for n in a r e; do echo "--- $n.log"; tail -30 "$WORK/$n.log"; done
  exit 1
fi
echo "all passed"
