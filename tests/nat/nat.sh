#!/usr/bin/env bash
# Direct paths through NATs, in the namespace lab: pairs of mvconn peers
# (each one magic socket under one engine) learn their public addresses
# from a STUN server (coturn) and the development relay, trade endpoints
# through files, talk through the relay until discovery confirms a direct
# path, and report the time it took.
#   easy + easy  a direct path (both NATs keep the port for every destination)
#   easy + hard  a direct path by the port probe and the spray
#   hard + hard  no direct path: traffic stays on the relay
# The three pairs run at the same time in one lab.
# Usage: nat.sh PATH/TO/mvconn PATH/TO/merivane-relay-dev   (exit 77: skipped)
set -uo pipefail
umask 077

MVCONN=${1:?usage: nat.sh PATH/TO/mvconn PATH/TO/merivane-relay-dev}
RELAY=${2:?usage: nat.sh PATH/TO/mvconn PATH/TO/merivane-relay-dev}
LAB_SH="$(cd "$(dirname "$0")/../lab" && pwd)/lab.sh"
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
for t in ip nft; do command -v "$t" >/dev/null || skip "$t is not installed (scripts/setup installs it)"; done

LAB="nat$$"
LAB=${LAB:0:12}
WORK=$(mktemp -d)
PIDS=()
PASSED=0
FAILED=0
SERVER=203.0.113.2

cleanup() {
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null; done
  "$LAB_SH" down "$LAB" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

lab() { "$LAB_SH" "$@"; }

pass() { echo "ok   $1"; PASSED=$((PASSED + 1)); }
fail() {
  echo "FAIL $1"
  FAILED=$((FAILED + 1))
  shift
  local f
  for f in "$@"; do echo "     --- $f"; tail -25 "$f" | sed 's/^/     /'; done
}

lab up "$LAB" e1:easy,e2:easy,e3:easy,h1:hard,h2:hard,h3:hard >"$WORK/lab.txt" 2>&1 ||
  skip "cannot build the namespace lab: $(tail -1 "$WORK/lab.txt")"

# The STUN server: coturn when installed, else a second development relay
# (which answers STUN too).
if command -v turnserver >/dev/null; then
  lab exec "$LAB" server turnserver -n --listening-ip=$SERVER --listening-port=3478 --stun-only --no-tls \
    --no-dtls --no-cli --no-tcp --log-file=stdout --simple-log --pidfile="$WORK/turn.pid" \
    --db="$WORK/turn.db" >"$WORK/stun.log" 2>&1 &
  STUN_KIND=coturn
else
  lab exec "$LAB" server "$RELAY" --listen $SERVER:3478 >"$WORK/stun.log" 2>&1 &
  STUN_KIND="development relay"
fi
PIDS+=($!)
lab exec "$LAB" server "$RELAY" --listen $SERVER:3340 >"$WORK/relay.out" 2>"$WORK/relay.log" &
PIDS+=($!)
for _ in $(seq 50); do grep -q "listening on udp" "$WORK/relay.out" 2>/dev/null && break; sleep 0.1; done
sleep 0.3

# How each NAT kind maps one socket to two destinations (the STUN server
# and the relay).
echo "== NAT behaviour ($STUN_KIND at $SERVER:3478, relay at $SERVER:3340)"
for n in e1 h1; do
  lab exec "$LAB" "$n" "$MVCONN" -probe $SERVER:3478,$SERVER:3340 >"$WORK/probe-$n.txt" 2>&1
  sed "s/^/   $n: /" "$WORK/probe-$n.txt"
done
if grep -q "socket 1: one port for every destination" "$WORK/probe-e1.txt"; then
  pass "easy NAT keeps one port for every destination"
else
  fail "easy NAT keeps one port for every destination" "$WORK/probe-e1.txt"
fi
if grep -q "socket 1: a port per destination" "$WORK/probe-h1.txt"; then
  pass "hard NAT gives each destination its own port"
else
  fail "hard NAT gives each destination its own port" "$WORK/probe-h1.txt"
fi

# Starts the pair A B (tunnel addresses 10.99.N.1 and .2) with a time limit.
start_pair() {  # name a b n timeout
  local name=$1 a=$2 b=$3 n=$4 limit=$5
  local ka kb
  mapfile -t ka < <("$MVCONN" -genkey)
  mapfile -t kb < <("$MVCONN" -genkey)
  lab exec "$LAB" "$a" "$MVCONN" -key "${ka[0]}" -peer "${kb[1]}" -stun $SERVER:3478 -relay $SERVER:3340 \
    -self-file "$WORK/$name-$a.json" -peer-file "$WORK/$name-$b.json" -addr "10.99.$n.1" -peer-addr "10.99.$n.2" \
    -timeout "$limit" >"$WORK/$name-$a.out" 2>"$WORK/$name-$a.log" &
  PIDS+=($!)
  lab exec "$LAB" "$b" "$MVCONN" -key "${kb[0]}" -peer "${ka[1]}" -stun $SERVER:3478 -relay $SERVER:3340 \
    -self-file "$WORK/$name-$b.json" -peer-file "$WORK/$name-$a.json" -addr "10.99.$n.2" -peer-addr "10.99.$n.1" \
    -timeout "$limit" >"$WORK/$name-$b.out" 2>"$WORK/$name-$b.log" &
  PIDS+=($!)
}

start_pair easy e1 e2 1 30s
start_pair mixed e3 h1 2 30s
start_pair hard h2 h3 3 15s
for p in "${PIDS[@]:2}"; do wait "$p" 2>/dev/null; done

field() { sed -n "s/^mvconn: $2 //p" "$WORK/$1.out" | head -1; }
direct_time() { sed -n 's/^mvconn: direct path confirmed after \([^ ]*\) via \([^ ]*\).*/\1 via \2/p' "$WORK/$1.out"; }

echo "== easy + easy"
for s in easy-e1 easy-e2; do echo "   $s: $(direct_time $s)  $(field $s result)"; done
if grep -q "^mvconn: result direct" "$WORK/easy-e1.out" && grep -q "^mvconn: result direct" "$WORK/easy-e2.out"; then
  pass "easy + easy: a direct path both ways"
else
  fail "easy + easy: a direct path both ways" "$WORK/easy-e1.out" "$WORK/easy-e1.log" "$WORK/easy-e2.out" "$WORK/easy-e2.log"
fi

echo "== easy + hard"
for s in mixed-e3 mixed-h1; do echo "   $s: $(direct_time $s)  $(field $s result)"; done
# The easy side must reach the hard side at one of the hard NAT's mapped
# ports (40000-44095), which only the spray can find.
if grep -q "^mvconn: result direct" "$WORK/mixed-e3.out" && grep -q "^mvconn: result direct" "$WORK/mixed-h1.out" &&
  grep -Eq "^mvconn: result direct, path direct 203\.0\.113\.[0-9]+:4[0-4][0-9]{3}$" "$WORK/mixed-e3.out" &&
  grep -q '"nat":"hard"' "$WORK/mixed-h1.out"; then
  pass "easy + hard: a direct path by the port probe and the spray"
else
  fail "easy + hard: a direct path by the port probe and the spray" "$WORK/mixed-e3.out" "$WORK/mixed-e3.log" \
    "$WORK/mixed-h1.out" "$WORK/mixed-h1.log"
fi

echo "== hard + hard"
for s in hard-h2 hard-h3; do echo "   $s: $(field $s result)"; echo "   $s status: $(field $s status)"; done
if grep -q "^mvconn: result no direct path (path relay; [1-9][0-9]* packets" "$WORK/hard-h2.out" &&
  grep -q "^mvconn: result no direct path (path relay; [1-9][0-9]* packets" "$WORK/hard-h3.out"; then
  pass "hard + hard: no direct path, the relay carries the traffic"
else
  fail "hard + hard: no direct path, the relay carries the traffic" "$WORK/hard-h2.out" "$WORK/hard-h2.log" \
    "$WORK/hard-h3.out" "$WORK/hard-h3.log"
fi

for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
for p in "${PIDS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null; done
PIDS=()
lab down "$LAB"
if ip netns list | grep -q "^mvlab-$LAB-"; then
  fail "lab down removes every namespace of the lab"
else
  pass "lab down removes every namespace of the lab"
fi

echo "$PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
