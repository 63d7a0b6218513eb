#!/usr/bin/env bash
# Shared folders end to end on loopback: the development coordination server
# with a folder of shares (its WebDAV service is rclone on loopback), and an
# agent in userspace mode that serves them as drives.
#  - litmus runs against the agent's endpoint and, for reference, straight
#    against a WebDAV server of the same kind over an empty folder: every
#    suite must pass as many tests through the endpoint as straight;
#  - rclone as a WebDAV client uploads, lists, moves and downloads through
#    the endpoint;
#  - the files command does the same through the files API with the device's
#    identity; drive list names the shares;
#  - with the server gone the endpoint answers 502 and keeps running.
#   webdav.sh BUILD_DIR
set -uo pipefail
umask 077

BUILD=$(cd "${1:?usage: webdav.sh BUILD_DIR}" && pwd)
MV="$BUILD/src/cmd/merivane/merivane"
COORD="$BUILD/tools/coord/merivane-coord-dev"
for t in litmus rclone curl python3; do command -v "$t" >/dev/null || { echo "SKIP: $t is not installed"; exit 77; }; done

WORK=$(mktemp -d)
PIDS=()
FAILED=0
cleanup() {
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; FAILED=$((FAILED + 1)); }
wait_for() {  # tries(tenths) command...
  local n=$1; shift
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
show_logs() { for f in "$WORK"/*.log; do echo "== $f"; tail -n 40 "$f"; done; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

mkdir -p "$WORK/shares/Finance" "$WORK/shares/HR" "$WORK/ref/Finance" "$WORK/agent"
head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/authkey"
"$COORD" --http 127.0.0.1:0 --authkey-file "$WORK/authkey" --files-dir "$WORK/shares" --poll-hold 2s \
  >"$WORK/coord.out" 2>"$WORK/coord.log" &
COORD_PID=$!
PIDS+=($COORD_PID)
wait_for 100 grep -q '^coord: listening on ' "$WORK/coord.out" || { show_logs; cat "$WORK/coord.out"; exit 1; }
URL=$(sed -n 's/^coord: listening on \(http:[^ ]*\).*/\1/p' "$WORK/coord.out" | head -n1)

DPORT=$(free_port)
"$MV" up --coord "$URL" --authkey "$(cat "$WORK/authkey")" --state "$WORK/agent" --hostname laptop --userspace \
  --port 0 --api "" --drives "127.0.0.1:$DPORT" --no-supervisor >"$WORK/agent.out" 2>"$WORK/agent.log" &
PIDS+=($!)
wait_for 300 grep -q 'drives: shared folders at' "$WORK/agent.log" || { show_logs; fail "no drive server"; exit 1; }
EP="http://127.0.0.1:$DPORT/dav"

# The shares this computer can open.
"$MV" drive list --drives "127.0.0.1:$DPORT" >"$WORK/drives.txt" 2>&1 || fail "drive list: $(cat "$WORK/drives.txt")"
grep -qxF "Finance                  write  $EP/Finance" "$WORK/drives.txt" || fail "drive list: $(cat "$WORK/drives.txt")"

# litmus through the endpoint and straight to a reference server.
RPORT=$(free_port)
rclone serve webdav "$WORK/ref" --addr "127.0.0.1:$RPORT" --baseurl /dav --config /dev/null --log-level ERROR \
  >"$WORK/ref.log" 2>&1 &
PIDS+=($!)
wait_for 100 curl -s -o /dev/null "http://127.0.0.1:$RPORT/dav/" || fail "reference server"
summaries() {  # URL -> "suite run passed" lines
  (cd "$WORK" && litmus -k "$1" >"$2.full" 2>&1)
  grep -a '^<- summary for' "$2.full" | awk '{gsub(/[`'"'"':]/, "", $4); print $4, $6, $9}' >"$2"
}
summaries "$EP/Finance/" "$WORK/litmus-endpoint.txt"
summaries "http://127.0.0.1:$RPORT/dav/Finance/" "$WORK/litmus-reference.txt"
echo "litmus through the endpoint (suite, run, passed):"
cat "$WORK/litmus-endpoint.txt"
echo "litmus straight to the reference server:"
cat "$WORK/litmus-reference.txt"
for s in basic copymove props locks; do
  grep -q "^$s " "$WORK/litmus-endpoint.txt" || fail "litmus suite $s did not run"
done
if ! diff "$WORK/litmus-reference.txt" "$WORK/litmus-endpoint.txt" >/dev/null; then
  fail "litmus results differ through the endpoint"
  grep -a 'FAIL\|WARN' "$WORK/litmus-endpoint.txt.full" | head -n 20
fi

# rclone as a WebDAV client through the endpoint.
mkdir -p "$WORK/src/sub dir" "$WORK/back"
head -c $((24 * 1024 * 1024 + 5)) /dev/urandom >"$WORK/src/big.bin"
printf 'ünïcödé\n' >"$WORK/src/sub dir/naïve café.txt"
: >"$WORK/src/empty.txt"
RC=(rclone --config /dev/null --webdav-url "$EP/Finance" --webdav-vendor other)
"${RC[@]}" copy "$WORK/src" :webdav:up 2>"$WORK/rclone-copy.log" || fail "rclone copy: $(tail -3 "$WORK/rclone-copy.log")"
"${RC[@]}" lsf -R :webdav:up 2>/dev/null | LC_ALL=C sort >"$WORK/lsf.txt"
printf '%s\n' big.bin empty.txt "sub dir/" "sub dir/naïve café.txt" | LC_ALL=C sort >"$WORK/lsf.want"
diff "$WORK/lsf.want" "$WORK/lsf.txt" || fail "rclone lsf"
"${RC[@]}" moveto :webdav:up/big.bin :webdav:moved/big.bin 2>"$WORK/rclone-move.log" || fail "rclone moveto"
[ -f "$WORK/shares/Finance/moved/big.bin" ] && [ ! -e "$WORK/shares/Finance/up/big.bin" ] || fail "move not on disk"
"${RC[@]}" copy :webdav:moved "$WORK/back" 2>"$WORK/rclone-back.log" || fail "rclone copy back"
cmp -s "$WORK/src/big.bin" "$WORK/back/big.bin" || fail "downloaded file differs"
"${RC[@]}" cat ":webdav:up/sub dir/naïve café.txt" 2>/dev/null | cmp -s - "$WORK/src/sub dir/naïve café.txt" ||
  fail "rclone cat"

# The files command with the device's identity.
F=("$MV" files)
cd "$WORK/back" || exit 1
"${F[@]}" shares --as-device --state "$WORK/agent" >"$WORK/shares.txt" 2>&1 || fail "files shares: $(cat "$WORK/shares.txt")"
grep -Eq '^Finance {18}write +[0-9]+ files  24\.0 MB$' "$WORK/shares.txt" || fail "files shares: $(cat "$WORK/shares.txt")"
printf 'quarterly\n' >"$WORK/back/q1.txt"
"${F[@]}" put --as-device --state "$WORK/agent" q1.txt Finance:/reports/ >"$WORK/put.txt" 2>&1 || fail "files put: $(cat "$WORK/put.txt")"
grep -qxF 'q1.txt -> /reports/q1.txt (10 B)' "$WORK/put.txt" || fail "files put: $(cat "$WORK/put.txt")"
"${F[@]}" ls --as-device --state "$WORK/agent" Finance:/reports >"$WORK/ls.txt" 2>&1 || fail "files ls"
grep -q '^      10 B  [0-9-]* [0-9:]*  q1.txt$' "$WORK/ls.txt" || fail "files ls: $(cat "$WORK/ls.txt")"
"${F[@]}" mv --as-device --state "$WORK/agent" Finance:/reports/q1.txt /reports/q2.txt >"$WORK/mv.txt" 2>&1 || fail "files mv: $(cat "$WORK/mv.txt")"
"${F[@]}" get --as-device --state "$WORK/agent" Finance:/reports/q2.txt >"$WORK/get.txt" 2>&1 || fail "files get: $(cat "$WORK/get.txt")"
grep -qxF 'Finance:/reports/q2.txt -> q2.txt (10 B)' "$WORK/get.txt" && cmp -s q1.txt q2.txt || fail "files get: $(cat "$WORK/get.txt")"
"${F[@]}" mkdir --as-device --state "$WORK/agent" "Finance:/new folder" >/dev/null 2>&1 && [ -d "$WORK/shares/Finance/new folder" ] || fail "files mkdir"
"${F[@]}" rm --as-device --state "$WORK/agent" Finance:/up >"$WORK/rm.txt" 2>&1 || fail "files rm: $(cat "$WORK/rm.txt")"
grep -qxF 'deleted 4 item(s)' "$WORK/rm.txt" || fail "files rm: $(cat "$WORK/rm.txt")"
"${F[@]}" get --as-device --state "$WORK/agent" Finance:/nothing.txt >"$WORK/get404.txt" 2>&1 && fail "get of a missing file succeeded"
[ ! -e nothing.txt ] && [ ! -e nothing.txt.merivane-download ] || fail "a failed download left a file"

# The server goes away: 502 per request, and the endpoint stays.
kill "$COORD_PID"
wait "$COORD_PID" 2>/dev/null
code=$(curl -s -o "$WORK/502.txt" -w '%{http_code}' -X PROPFIND -H 'Depth: 1' "$EP/Finance/")
[ "$code" = 502 ] && grep -q "^can't reach the Merivane server: " "$WORK/502.txt" || fail "server away: $code $(cat "$WORK/502.txt")"
code=$(curl -s -o /dev/null -w '%{http_code}' -X PROPFIND "$EP/Finance/")
[ "$code" = 502 ] || fail "second request while away: $code"

if [ "$FAILED" -ne 0 ]; then
  show_logs
  echo "$FAILED check(s) failed"
  exit 1
fi
echo "PASS"
