#!/usr/bin/env bash
# The relay side of the magic socket in the namespace lab, with mvconn peers
# (one magic socket under one engine each) and development relays.
#   paths   at the same time: two peers behind hard NATs through one relay;
#           two peers homed at different relays (relays that are --peers
#           of each other) through forwarding; -force-relay peers behind
#           easy NATs use the relay although a direct path would work;
#           -no-relay peers find their direct path and never touch a relay
#   tunnel  two peers behind hard NATs talk through the relay; their NAT
#           routers start dropping UDP to the relay; the peers move to the
#           relay's HTTPS endpoint and keep talking
#   back    the same peers start with UDP to the relay blocked (so they
#           talk over HTTPS); once UDP gets through again, the tunnel is
#           closed ("UDP works again") and traffic stays on UDP
# Times measured on the way are printed as "time: ...". KEEP=1 keeps the
# logs.
# Usage: relay.sh PATH/TO/mvconn PATH/TO/merivane-relay-dev CASE   (exit 77: skipped)
set -uo pipefail
umask 077

MVCONN=${1:?usage: relay.sh PATH/TO/mvconn PATH/TO/merivane-relay-dev CASE}
RELAY=${2:?usage: relay.sh PATH/TO/mvconn PATH/TO/merivane-relay-dev CASE}
CASE=${3:?usage: relay.sh PATH/TO/mvconn PATH/TO/merivane-relay-dev CASE}
LAB_SH="$(cd "$(dirname "$0")/../lab" && pwd)/lab.sh"
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
for t in ip nft; do command -v "$t" >/dev/null || skip "$t is not installed (scripts/setup installs it)"; done

LAB="rl${CASE:0:2}$$"
LAB=${LAB:0:12}
WORK=$(mktemp -d)
PIDS=()
PASSED=0
FAILED=0
R1=203.0.113.2
R2=203.0.113.3
PORT=3340
HTTPS_PORT=8443

cleanup() {
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null; done
  "$LAB_SH" down "$LAB" 2>/dev/null
  if [ -n "${KEEP:-}" ]; then echo "files kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

lab() { "$LAB_SH" "$@"; }
now_ms() { date +%s%3N; }

pass() { echo "ok   $1"; PASSED=$((PASSED + 1)); }
fail() {
  echo "FAIL $1"
  FAILED=$((FAILED + 1))
  shift
  local f
  for f in "$@"; do echo "     --- $f"; tail -25 "$f" | sed 's/^/     /'; done
}
check() {  # description condition-command files...
  local what=$1 cond=$2
  shift 2
  if eval "$cond"; then pass "$what"; else fail "$what" "$@"; fi
}

# Starts a development relay in the server namespace: name address [flags...]
start_relay() {
  local name=$1 addr=$2
  shift 2
  "$LAB_SH" exec "$LAB" server "$RELAY" --listen "$addr:$PORT" "$@" >"$WORK/$name.out" 2>"$WORK/$name.log" &
  PIDS+=($!)
  for _ in $(seq 50); do grep -q "listening on udp" "$WORK/$name.out" 2>/dev/null && break; sleep 0.1; done
}

# Starts the pair A B (tunnel addresses 10.99.N.1 and .2): name a b n
# "flags of a" "flags of b". The keys' short forms go to $WORK/name-X.key.
start_pair() {
  local name=$1 a=$2 b=$3 n=$4 fa=$5 fb=$6
  local ka kb
  mapfile -t ka < <("$MVCONN" -genkey)
  mapfile -t kb < <("$MVCONN" -genkey)
  echo "${ka[1]:0:8}" >"$WORK/$name-$a.key"
  echo "${kb[1]:0:8}" >"$WORK/$name-$b.key"
  # shellcheck disable=SC2086
  "$LAB_SH" exec "$LAB" "$a" "$MVCONN" -key "${ka[0]}" -peer "${kb[1]}" -self-file "$WORK/$name-$a.json" \
    -peer-file "$WORK/$name-$b.json" -addr "10.99.$n.1" -peer-addr "10.99.$n.2" $fa \
    >"$WORK/$name-$a.out" 2>"$WORK/$name-$a.log" &
  PIDS+=($!)
  # shellcheck disable=SC2086
  "$LAB_SH" exec "$LAB" "$b" "$MVCONN" -key "${kb[0]}" -peer "${ka[1]}" -self-file "$WORK/$name-$b.json" \
    -peer-file "$WORK/$name-$a.json" -addr "10.99.$n.2" -peer-addr "10.99.$n.1" $fb \
    >"$WORK/$name-$b.out" 2>"$WORK/$name-$b.log" &
  PIDS+=($!)
}

# Waits up to $2 seconds for every file of $3... to hold a line matching $1.
wait_all() {
  local re=$1 limit=$2 f ok
  shift 2
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do
    ok=1
    for f in "$@"; do grep -Eq "$re" "$f" 2>/dev/null || { ok=0; break; }; done
    [ $ok -eq 1 ] && return 0
    sleep 0.2
  done
  return 1
}

# The Unix time (ms) of the first event matching $1 in $2 at or after time $3.
event_at() {
  sed -n "s/^mvconn: at \([0-9]*\) $1.*/\1/p" "$2" | awk -v t="$3" '$1 >= t { print; exit }'
}

# Waits up to $3 seconds for an event matching $1 at or after time $2 in
# every file of $4...
wait_event() {
  local re=$1 since=$2 limit=$3 f ok
  shift 3
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do
    ok=1
    for f in "$@"; do [ -n "$(event_at "$re" "$f" "$since")" ] || { ok=0; break; }; done
    [ $ok -eq 1 ] && return 0
    sleep 0.2
  done
  return 1
}

# The packets counted in the result line.
packets() { sed -n 's/^mvconn: result .*; \([0-9]*\) packets.*/\1/p' "$1"; }

# Ends what runs, the peers (each prints its result and status on the way
# out) before the relays they talk to.
stop_peers() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill "${PIDS[$i]}" 2>/dev/null
    wait "${PIDS[$i]}" 2>/dev/null
  done
  PIDS=()
}

# UDP from DEVICE's LAN to the relay port: dropped by its NAT router, or not.
block_udp() {
  lab exec "$LAB" "$1-nat" nft -f - <<EOF
table ip mvrelayblock {
  chain outbound {
    type filter hook forward priority -10; policy accept;
    iifname "lan" ip daddr { $R1, $R2 } udp dport $PORT drop
  }
}
EOF
}
unblock_udp() { lab exec "$LAB" "$1-nat" nft delete table ip mvrelayblock; }
blocked() {  # device: fails unless its router drops UDP to the relays
  lab exec "$LAB" "$1-nat" nft list table ip mvrelayblock >/dev/null 2>&1 ||
    { fail "the NAT router of $1 drops UDP to the relay"; echo "$PASSED passed, $FAILED failed"; exit 1; }
}

case $CASE in
  paths)
    lab up "$LAB" h1:hard,h2:hard,h3:hard,h4:hard,e1:easy,e2:easy,e3:easy,e4:easy >"$WORK/lab.txt" 2>&1 ||
      skip "cannot build the namespace lab: $(tail -1 "$WORK/lab.txt")"
    start_relay r1 $R1 --peers $R2:$PORT
    start_relay r2 $R2 --peers $R1:$PORT
    common="-stun $R1:$PORT -timeout 14s -stay"
    start_pair one h1 h2 1 "$common -relay $R1:$PORT" "$common -relay $R1:$PORT"
    start_pair fwd h3 h4 2 "$common -relay $R1:$PORT,$R2:$PORT -pin-relay $R1:$PORT" \
      "$common -relay $R2:$PORT,$R1:$PORT -pin-relay $R2:$PORT"
    start_pair force e1 e2 3 "$common -relay $R1:$PORT -force-relay" "$common -relay $R1:$PORT -force-relay"
    start_pair norelay e3 e4 4 "$common -relay $R1:$PORT -no-relay -linger 2s" \
      "$common -relay $R1:$PORT -no-relay -linger 2s"
    for p in "${PIDS[@]:2}"; do wait "$p" 2>/dev/null; done
    PIDS=("${PIDS[@]:0:2}")
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    PIDS=()

    for s in one-h1 one-h2 fwd-h3 fwd-h4 force-e1 force-e2 norelay-e3 norelay-e4; do
      echo "   $s: $(sed -n 's/^mvconn: result //p' "$WORK/$s.out")"
    done
    for s in one-h1 one-h2; do
      check "hard + hard, one relay: $s talks through the relay" \
        "grep -Eq '^mvconn: result no direct path \(path relay; [1-9][0-9]* packets' '$WORK/$s.out'" \
        "$WORK/$s.out" "$WORK/$s.log"
    done
    check "hard + hard, homes at two relays: h3 forwards to its peer's relay" \
      "grep -Eq '^mvconn: result no direct path \(path relay-forward $R2:$PORT; [1-9][0-9]* packets' '$WORK/fwd-h3.out'" \
      "$WORK/fwd-h3.out" "$WORK/fwd-h3.log"
    check "hard + hard, homes at two relays: h4 forwards to its peer's relay" \
      "grep -Eq '^mvconn: result no direct path \(path relay-forward $R1:$PORT; [1-9][0-9]* packets' '$WORK/fwd-h4.out'" \
      "$WORK/fwd-h4.out" "$WORK/fwd-h4.log"
    check "the two relays forwarded between each other" \
      "grep -Eq ' [1-9][0-9]* forwarded' '$WORK/r1.log' && grep -Eq ' [1-9][0-9]* forwarded' '$WORK/r2.log'" \
      "$WORK/r1.log" "$WORK/r2.log"
    for s in force-e1 force-e2; do
      check "-force-relay: $s uses the relay and never a direct path" \
        "grep -Eq '^mvconn: result no direct path \(path relay; [1-9][0-9]* packets' '$WORK/$s.out' &&
         ! grep -q 'direct path confirmed' '$WORK/$s.out'" "$WORK/$s.out" "$WORK/$s.log"
    done
    for s in norelay-e3 norelay-e4; do
      check "-no-relay: $s goes direct and never registers at a relay" \
        "grep -q '^mvconn: result direct' '$WORK/$s.out' && grep -q '\"relay_up\":false' '$WORK/$s.out' &&
         ! grep -qF \"relay: \$(cat '$WORK/$s.key') \" '$WORK/r1.log'" "$WORK/$s.out" "$WORK/$s.log" "$WORK/r1.log"
    done
    ;;

  tunnel | back)
    lab up "$LAB" h1:hard,h2:hard >"$WORK/lab.txt" 2>&1 ||
      skip "cannot build the namespace lab: $(tail -1 "$WORK/lab.txt")"
    start_relay r1 $R1 --https $R1:$HTTPS_PORT
    pin=$(sed -n 's/^relay: certificate pin \(sha256\/\/.*\)/\1/p' "$WORK/r1.out")
    [ -n "$pin" ] || { fail "the relay serves HTTPS" "$WORK/r1.out" "$WORK/r1.log"; echo "$PASSED passed, $FAILED failed"; exit 1; }
    if [ "$CASE" = back ]; then
      block_udp h1
      block_udp h2
      blocked h1
      blocked h2
    fi
    flags="-stun $R1:$PORT -relay $R1:$PORT -timeout 55s -stay -tunnel https://$R1:$HTTPS_PORT -tunnel-pin $pin"
    start_pair tun h1 h2 1 "$flags" "$flags"
    A="$WORK/tun-h1.out"
    B="$WORK/tun-h2.out"

    if [ "$CASE" = tunnel ]; then
      wait_all "relay over UDP" 10 "$A" "$B" && wait_all "packets from the peer flowing" 10 "$A" "$B"
      rc=$?
      check "the peers talk through the relay over UDP" "[ $rc -eq 0 ]" "$A" "$B"
      sleep 1
      t_block=$(now_ms)
      block_udp h1
      block_udp h2
      blocked h1
      blocked h2
      # UDP hellos go every 10 s, the tunnel comes once none was
      # acknowledged for 18 s: traffic resumes within about 30 s.
      wait_event "relay over HTTPS" "$t_block" 35 "$A" "$B"
      wait_event "packets from the peer flowing" "$t_block" 10 "$A" "$B"
      ok=1
      for f in "$A" "$B"; do
        t=$(event_at "packets from the peer flowing" "$f" "$t_block")
        h=$(event_at "relay over HTTPS" "$f" "$t_block")
        [ -n "$t" ] && [ -n "$h" ] || ok=0
        echo "time: $(basename "$f" .out): UDP blocked -> relay over HTTPS $(((${h:-0} - t_block)))ms," \
          "-> packets from the peer again $(((${t:-0} - t_block)))ms"
      done
      check "with UDP to the relay blocked, both peers move to HTTPS and talk again" "[ $ok -eq 1 ]" \
        "$A" "$WORK/tun-h1.log" "$B" "$WORK/tun-h2.log"
      # Traffic keeps flowing over the tunnel.
      sleep 3
      stop_peers
      check "traffic keeps going over HTTPS" \
        "! grep -q 'packets from the peer stopped' <(sed -n '/relay over HTTPS/,\$p' '$A') &&
         grep -q '\"relay_over_https\":true' '$A' && grep -q '\"relay_over_https\":true' '$B'" "$A" "$B"
      check "the log says why" \
        "grep -q \"magicsock: UDP to the relay isn't getting through: relaying over HTTPS\" '$WORK/tun-h1.log'" \
        "$WORK/tun-h1.log"
    else
      wait_all "relay over HTTPS" 20 "$A" "$B" && wait_all "packets from the peer flowing" 10 "$A" "$B"
      rc=$?
      check "with UDP to the relay blocked from the start, the peers talk over HTTPS" "[ $rc -eq 0 ]" \
        "$A" "$WORK/tun-h1.log" "$B" "$WORK/tun-h2.log"
      unblock_udp h1
      unblock_udp h2
      t_unblock=$(now_ms)
      # The tunnel is kept until it is 30 s old; then a UDP acknowledgement
      # within 20 s closes it.
      wait_event "relay over UDP" "$t_unblock" 45 "$A" "$B"
      ok=1
      for f in "$A" "$B"; do
        u=$(event_at "relay over UDP" "$f" "$t_unblock")
        [ -n "$u" ] || ok=0
        o=$(event_at "relay over HTTPS" "$f" 0)
        echo "time: $(basename "$f" .out): UDP allowed again -> back on UDP $(((${u:-0} - t_unblock)))ms" \
          "(the tunnel had been up for $(((t_unblock - ${o:-0})))ms)"
      done
      check "once UDP gets through, the tunnel closes" "[ $ok -eq 1 ] &&
        grep -q 'magicsock: relay over HTTPS closed (UDP works again)' '$WORK/tun-h1.log' &&
        grep -q 'magicsock: relay over HTTPS closed (UDP works again)' '$WORK/tun-h2.log'" \
        "$A" "$WORK/tun-h1.log" "$B" "$WORK/tun-h2.log"
      t_udp=$(now_ms)
      sleep 3
      stop_peers
      check "traffic keeps going over UDP" \
        "[ -z \"\$(event_at 'packets from the peer stopped' '$A' $t_udp)\" ] &&
         [ -z \"\$(event_at 'packets from the peer stopped' '$B' $t_udp)\" ] &&
         grep -q '\"relay_up\":true' '$A' && ! grep -q '\"relay_over_https\":true' '$A'" \
        "$A" "$B" "$WORK/r1.log"
    fi
    ;;
  *)
    echo "unknown case $CASE (paths, tunnel or back)" >&2
    exit 2
    ;;
esac

stop_peers
lab down "$LAB"
echo "$PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
