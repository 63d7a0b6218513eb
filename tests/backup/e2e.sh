#!/usr/bin/env bash
# Backups end to end with real processes on loopback: the development
# coordination server, and agents in userspace mode. A backup policy in the
# server's map makes the first agent back up a test folder (names with spaces
# and non-ASCII letters, empty files, a file of several chunks); `merivane
# backup list/files/restore` bring it back byte for byte; a restore task from
# the server puts that snapshot onto a second device; a task naming a
# snapshot of another organization fails.
#   e2e.sh BUILD_DIR
set -uo pipefail
umask 077

BUILD=$(cd "${1:?usage: e2e.sh BUILD_DIR}" && pwd)
MV="$BUILD/src/cmd/merivane/merivane"
COORD="$BUILD/tools/coord/merivane-coord-dev"
for t in curl jq; do command -v "$t" >/dev/null || { echo "SKIP: $t is not installed"; exit 77; }; done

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

head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/authkey"
head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/control"
"$COORD" --http 127.0.0.1:0 --authkey-file "$WORK/authkey" --control 127.0.0.1:0 \
  --control-token-file "$WORK/control" --poll-hold 2s >"$WORK/coord.out" 2>"$WORK/coord.log" &
PIDS+=($!)
wait_for 100 grep -q '^coord: control interface on ' "$WORK/coord.out" || { cat "$WORK/coord.log"; exit 1; }
URL=$(sed -n 's/^coord: listening on \(http:[^ ]*\).*/\1/p' "$WORK/coord.out" | head -n1)
CTL=$(sed -n 's/^coord: control interface on \([^ ]*\).*/\1/p' "$WORK/coord.out" | head -n1)
case "$CTL" in http*) ;; *) CTL="http://$CTL" ;; esac
ctl() {  # method path [body]
  curl -sS -X "$1" -H "X-Control-Token: $(cat "$WORK/control")" -H 'Content-Type: application/json' \
    ${3:+--data "$3"} "$CTL/control$2"
}

# The test folder.
SRC="$WORK/src folder"
mkdir -p "$SRC/docs/sub" "$SRC/Ärger und Übermut" "$SRC/empty dir"
printf 'hello\n' >"$SRC/docs/a file.txt"
printf 'ünïcödé\n' >"$SRC/Ärger und Übermut/naïve café.txt"
: >"$SRC/docs/sub/empty.txt"
head -c $((9 * 1024 * 1024 + 7)) /dev/urandom >"$SRC/large.bin"  # three chunks
ln -s "docs/a file.txt" "$SRC/link"  # links are never followed

ctl PUT /networks/default/policies \
  "{\"scan\":null,\"patch\":null,\"backup\":{\"enabled\":true,\"paths\":[\"$SRC\"],\"interval_hours\":24}}" \
  >"$WORK/policy.json" || { fail "policy"; exit 1; }

start_agent() {  # name state (its home folder: $WORK/home-name)
  mkdir -p "$WORK/home-$1"
  HOME="$WORK/home-$1" "$MV" up --coord "$URL" --authkey "$(cat "$WORK/authkey")" --state "$2" --hostname "$1" --userspace \
    --port 0 --api "" --drives "" --no-supervisor >"$WORK/$1.out" 2>"$WORK/$1.log" &
  PIDS+=($!)
}
mkdir -p "$WORK/laptop" "$WORK/desk"
start_agent laptop "$WORK/laptop"

# The policy loop's first check comes 30 seconds after the first map.
has_snapshot() { grep -q 'backup: snapshot ' "$WORK/laptop.log"; }
if ! wait_for 900 has_snapshot; then
  show_logs
  fail "no scheduled backup"
  exit 1
fi
grep -q 'backup: starting (' "$WORK/laptop.log" || fail "no start line"

# list: from the state file (root reads it).
"$MV" backup list --state "$WORK/laptop" --api 127.0.0.1:1 >"$WORK/list.txt" 2>"$WORK/list.err" || fail "backup list: $(cat "$WORK/list.err")"
head -n1 "$WORK/list.txt" | grep -q '^SNAPSHOT  *CREATED  *FILES  *SIZE  *ERRORS$' || fail "list header: $(cat "$WORK/list.txt")"
SNAP=$(sed -n 2p "$WORK/list.txt" | awk '{print $1}')
sed -n 2p "$WORK/list.txt" | grep -qE '^[^ ]+  +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}  +4  +9\.0 MB  +0$' ||
  fail "list row: $(cat "$WORK/list.txt")"

# files: the filter ignores letter case.
"$MV" backup files --state "$WORK/laptop" --filter DOCS >"$WORK/files.txt" 2>"$WORK/files.err" || fail "backup files: $(cat "$WORK/files.err")"
[ "$(wc -l <"$WORK/files.txt")" -eq 2 ] || fail "files --filter DOCS: $(cat "$WORK/files.txt")"
grep -qE '^       6 B  [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}  .*/docs/a file\.txt$' "$WORK/files.txt" ||
  fail "files line: $(cat "$WORK/files.txt")"

# restore: byte for byte, into ./merivane-restore by default.
mkdir -p "$WORK/cwd"
(cd "$WORK/cwd" && "$MV" backup restore --state "$WORK/laptop" --snapshot "$SNAP") >"$WORK/restore.txt" 2>"$WORK/restore.err" ||
  fail "backup restore: $(cat "$WORK/restore.err")"
grep -qx "Restored 4 file(s) (9.0 MB) from $SNAP into $WORK/cwd/merivane-restore" "$WORK/restore.txt" ||
  fail "restore line: $(cat "$WORK/restore.txt")"
OUT="$WORK/cwd/merivane-restore$SRC"
for f in "docs/a file.txt" "Ärger und Übermut/naïve café.txt" "docs/sub/empty.txt" "large.bin"; do
  cmp -s "$SRC/$f" "$OUT/$f" || fail "restored $f differs"
done
[ -e "$OUT/link" ] && fail "a link was backed up"
# Restoring into a folder this device backs up is refused.
if "$MV" backup restore --state "$WORK/laptop" --target "$SRC/restored" >/dev/null 2>"$WORK/inside.err"; then
  fail "restore inside the backed-up folder"
fi
grep -q 'which this device backs up' "$WORK/inside.err" || fail "inside message: $(cat "$WORK/inside.err")"
[ -e "$SRC/restored" ] && fail "the refused restore wrote something"

# A restore task puts the laptop's snapshot onto a second device.
start_agent desk "$WORK/desk"
desk_id() { ctl GET /devices | jq -er '.[] | select(.hostname == "desk") | .id'; }
wait_for 300 desk_id || { show_logs; fail "desk did not enroll"; exit 1; }
DESK=$(desk_id)
TASK=$(ctl POST "/devices/$DESK/tasks" "{\"id\":\"restore-1\",\"kind\":\"restore\",\"snapshot\":\"$SNAP\",\"filter\":\"CAF\"}")
task_done() { ctl GET "/devices/$DESK/tasks" | jq -er '.reports[] | select(.task_id == "restore-1" and .state != "running")'; }
wait_for 600 task_done || { show_logs; fail "restore task: no report ($TASK)"; exit 1; }
REP=$(task_done)
[ "$(jq -r .state <<<"$REP")" = done ] || fail "restore task: $REP"
DETAIL=$(jq -r .detail <<<"$REP")
case "$DETAIL" in "restored 1 file(s), 12 B to $WORK/home-desk/Merivane Restore/$SNAP") ;; *) fail "task detail: $DETAIL" ;; esac
TARGET=${DETAIL#restored 1 file(s), 12 B to }
cmp -s "$SRC/Ärger und Übermut/naïve café.txt" "$TARGET$SRC/Ärger und Übermut/naïve café.txt" || fail "task restore differs"
rm -rf "$TARGET"

# A snapshot of another organization is refused.
ctl POST /networks '{"name":"other"}' >/dev/null
OKEY=$(ctl POST /networks/other/authkeys '{"reusable":true}' | jq -r '.key // .authkey // empty')
if [ -n "$OKEY" ]; then
  mkdir -p "$WORK/stranger"
  HOME="$WORK/home-desk" "$MV" up --coord "$URL" --authkey "$OKEY" --state "$WORK/stranger" --hostname stranger --userspace \
    --port 0 --api "" --drives "" --no-supervisor >"$WORK/stranger.out" 2>"$WORK/stranger.log" &
  PIDS+=($!)
  stranger_id() { ctl GET /devices | jq -er '.[] | select(.hostname == "stranger") | .id'; }
  wait_for 300 stranger_id || { show_logs; fail "stranger did not enroll"; exit 1; }
  SID=$(stranger_id)
  ctl POST "/devices/$SID/tasks" "{\"id\":\"restore-2\",\"kind\":\"restore\",\"snapshot\":\"$SNAP\"}" >/dev/null
  stranger_done() { ctl GET "/devices/$SID/tasks" | jq -er '.reports[] | select(.task_id == "restore-2" and .state != "running")'; }
  wait_for 600 stranger_done || { show_logs; fail "foreign restore task: no report"; exit 1; }
  REP=$(stranger_done)
  [ "$(jq -r .state <<<"$REP")" = failed ] || fail "foreign snapshot restored: $REP"
  jq -r .detail <<<"$REP" | grep -q 'restore key: HTTP 403: .*belongs to another organization' || fail "foreign detail: $REP"
else
  fail "no auth key for a second network"
fi

if [ "$FAILED" -ne 0 ]; then
  show_logs
  exit 1
fi
echo "backup end to end: ok"
