#!/usr/bin/env bash
# First contact: how long after two agents have each other in their network
# maps the first TCP connection between them carries its first byte. The
# namespace lab with device "a" on the internet and "b" behind an easy NAT,
# the development coordination server and relay on its server node, two
# agents in TUN mode started fresh for every run. A client on "a" watches
# both agents' logs; once both have logged the map with their peer, it
# connects to a small server on "b" by mesh address and waits for its first
# byte, then connects again over the now warm tunnel (the reference, same
# run). Prints every run, the median and worst, the ratio first/warm, and how
# many runs stayed within 1 s.
#   bench/first_contact.sh [BUILD_DIR] [RUNS]      (root)
set -uo pipefail
umask 077

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
RUNS=${2:-5}
MV="$BUILD/src/cmd/merivane/merivane"
COORD="$BUILD/tools/coord/merivane-coord-dev"
RELAY="$BUILD/tools/relay/merivane-relay-dev"
PORT=7777

[ "$(id -u)" -eq 0 ] || { echo "first_contact: needs root (network namespaces)" >&2; exit 1; }
for t in ip nft python3; do
  command -v "$t" >/dev/null || { echo "first_contact: $t is not installed (run scripts/setup)" >&2; exit 1; }
done

NAME="fc$$"
NAME=${NAME:0:12}
source "$ROOT/tests/lab/helpers.sh"

lab up "$NAME" "a:public,b:easy" >/dev/null
SERVER=$(lab addr "$NAME" server)

# Answers every connection with one byte.
cat >"$WORK/server.py" <<'EOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen(16)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.sendall(b"x")
    c.close()
EOF
# Waits until both logs show the map with the peer, then times a first and
# a second connection to the first byte: prints both in milliseconds.
cat >"$WORK/client.py" <<'EOF'
import re, socket, sys, time
alog, blog, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
peer = re.compile(r"agent: netmap v[0-9]+: 1 peer")
me = re.compile(r"agent: this device is ([0-9.]+) ")
def grep(f, pat):
    try:
        with open(f) as fh:
            return pat.search(fh.read())
    except FileNotFoundError:
        return None
print("watching", flush=True)
deadline = time.monotonic() + 60
while not (grep(alog, peer) and grep(blog, peer)):
    if time.monotonic() > deadline:
        sys.exit("first_contact: the agents never had each other in their maps")
    time.sleep(0.005)
addr = grep(blog, me).group(1)
def first_byte():
    t = time.monotonic()
    with socket.create_connection((addr, port), timeout=20) as s:
        if s.recv(1) != b"x":
            sys.exit("first_contact: no byte came through")
    return (time.monotonic() - t) * 1000
first = first_byte()
warm = first_byte()
print("%.0f %.0f" % (first, warm))
EOF

# Processes of one run are started straight from this shell (not through a
# function), so that $! is the process itself and can be ended by its PID.
X=(bash "$LAB_SH" exec "$NAME")
run() {  # index -> "first warm" (ms)
  local i=$1 mine=() rc=1
  "${X[@]}" server "$RELAY" --listen "$SERVER:3340" >"$WORK/relay$i.out" 2>"$WORK/relay$i.log" &
  mine+=($!)
  if wait_line "$WORK/relay$i.out" '^relay: listening on udp ' >/dev/null; then
    head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/authkey"
    "${X[@]}" server "$COORD" --http "$SERVER:8080" --authkey-file "$WORK/authkey" --relay "$SERVER:3340" \
      >"$WORK/coord$i.out" 2>"$WORK/coord$i.log" &
    mine+=($!)
    "${X[@]}" b python3 "$WORK/server.py" "$PORT" >"$WORK/server$i.out" 2>&1 &
    mine+=($!)
    if wait_line "$WORK/coord$i.out" '^coord: listening on http://' >/dev/null &&
      wait_line "$WORK/server$i.out" '^listening' >/dev/null; then
      # The watcher runs (and says so) before the agents start, so that it
      # sees the maps the moment they are logged.
      "${X[@]}" a python3 "$WORK/client.py" "$WORK/a$i.log" "$WORK/b$i.log" "$PORT" >"$WORK/client$i.out" 2>&1 &
      local client=$!
      mine+=($client)
      if wait_line "$WORK/client$i.out" '^watching' >/dev/null; then
        for n in a b; do
          MERIVANE_AUTHKEY="$(cat "$WORK/authkey")" "${X[@]}" "$n" "$MV" up --no-supervisor \
            --coord "http://$SERVER:8080" --allow-insecure-http --state "$WORK/state-$n-$i" --hostname "$n" \
            --tun mv0 --api "" --drives "" >"$WORK/$n$i.log" 2>&1 &
          mine+=($!)
        done
        wait "$client" && rc=0
        tail -n 1 "$WORK/client$i.out"
      fi
    fi
  fi
  for p in "${mine[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${mine[@]}"; do wait "$p" 2>/dev/null; done
  return $rc
}

firsts=()
warms=()
for i in $(seq "$RUNS"); do
  if out=$(run "$i"); then
    read -r f w <<<"$out"
    echo "run $i: first byte ${f} ms after both maps, warm ${w} ms"
    firsts+=("$f")
    warms+=("$w")
  else
    echo "run $i: failed"; cat "$WORK/relay$i.log" "$WORK/coord$i.log" 2>/dev/null | tail -5
    for n in a b; do echo "--- $n"; tail -20 "$WORK/$n$i.log"; done
  fi
done
python3 - "$RUNS" "${firsts[*]:-}" "${warms[*]:-}" <<'EOF'
import statistics, sys
runs = int(sys.argv[1])
first = [float(x) for x in sys.argv[2].split()]
warm = [float(x) for x in sys.argv[3].split()]
if not first:
    sys.exit("first_contact: no run completed")
mf, mw = statistics.median(first), statistics.median(warm)
print(f"first contact, peer in both maps -> first byte: median {mf:.0f} ms, worst {max(first):.0f} ms")
print(f"warm connection through the mesh (same runs): median {mw:.0f} ms")
print(f"ratio first/warm: {mf / mw:.1f}" if mw > 0 else "ratio first/warm: n/a")
print(f"within 1 s: {sum(1 for f in first if f < 1000)}/{runs}")
EOF
