#!/usr/bin/env bash
# Backups end to end with real processes on loopback: the development
# coordination server, and agents in userspace mode. A backup policy in the
# server's map makes the first agent back up a test folder (names with spaces
# and non-ASCII letters, empty files, a 100 MiB file); `merivane backup now`
# asks the running agent for another; `merivane backup list/files/restore`
# bring it back byte for byte (list also through the agent when the state
# cannot be read); a restore task from the server puts that snapshot onto a
# second device; a task naming a snapshot of another organization fails.
# Bad input: a plain-http coordination server, a backup key that is not 32
# bytes, a server that refuses chunks mid-upload (the state keeps the error
# and the next try comes an hour later), a restore target inside the source.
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
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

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
head -c $((100 * 1024 * 1024)) /dev/urandom >"$SRC/big file.bin"  # 25 chunks
ln -s "docs/a file.txt" "$SRC/link"  # links are never followed

ctl PUT /networks/default/policies \
  "{\"scan\":null,\"patch\":null,\"backup\":{\"enabled\":true,\"paths\":[\"$SRC\"],\"interval_hours\":24}}" \
  >"$WORK/policy.json" || { fail "policy"; exit 1; }

start_agent() {  # name state [api] (its home folder: $WORK/home-name)
  mkdir -p "$WORK/home-$1"
  HOME="$WORK/home-$1" "$MV" up --coord "$URL" --authkey "$(cat "$WORK/authkey")" --state "$2" --hostname "$1" --userspace \
    --port 0 --api "${3:-}" --drives "" --no-supervisor >"$WORK/$1.out" 2>"$WORK/$1.log" &
  PIDS+=($!)
}
mkdir -p "$WORK/laptop" "$WORK/desk"
API=127.0.0.1:$(free_port)
start_agent laptop "$WORK/laptop" "$API"

# The policy loop's first check comes 30 seconds after the first map.
has_snapshot() { grep -q 'backup: snapshot ' "$WORK/laptop.log"; }
if ! wait_for 900 has_snapshot; then
  show_logs
  fail "no scheduled backup"
  exit 1
fi
grep -q 'backup: starting (' "$WORK/laptop.log" || fail "no start line"
wait_for 100 curl -sf "http://$API/status" || fail "no status API"

# now: through the running agent; nothing but the two lines off a terminal.
"$MV" backup now --api "$API" >"$WORK/now.txt" 2>"$WORK/now.err" || fail "backup now: $(cat "$WORK/now.err")"
printf 'Backing up (this can take a while the first time)...\nBackup complete. See `merivane backup list`.\n' |
  cmp -s - "$WORK/now.txt" || fail "backup now output: $(cat "$WORK/now.txt")"
[ -s "$WORK/now.err" ] && fail "backup now wrote to stderr off a terminal: $(cat "$WORK/now.err")"
[ "$(grep -c 'backup: snapshot ' "$WORK/laptop.log")" -ge 2 ] || fail "backup now made no snapshot"
curl -sf "http://$API/status" | jq -e '.last_snapshot != null and .backup_policy.enabled and (has("last_backup_error") | not)' \
  >/dev/null || fail "status view: $(curl -s "http://$API/status")"

# list: from the state file (root reads it).
"$MV" backup list --state "$WORK/laptop" --api 127.0.0.1:1 >"$WORK/list.txt" 2>"$WORK/list.err" || fail "backup list: $(cat "$WORK/list.err")"
head -n1 "$WORK/list.txt" | grep -q '^SNAPSHOT  *CREATED  *FILES  *SIZE  *ERRORS$' || fail "list header: $(cat "$WORK/list.txt")"
SNAP=$(sed -n 2p "$WORK/list.txt" | awk '{print $1}')
sed -n 2p "$WORK/list.txt" | grep -qE '^[^ ]+  +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}  +4  +100\.0 MB  +0$' ||
  fail "list row: $(cat "$WORK/list.txt")"
[ "$(wc -l <"$WORK/list.txt")" -ge 3 ] || fail "list: want two snapshots: $(cat "$WORK/list.txt")"
# list: through the agent for a user who cannot read the state.
if setpriv --reuid=65534 --regid=65534 --clear-groups "$MV" version >/dev/null 2>&1; then
  setpriv --reuid=65534 --regid=65534 --clear-groups "$MV" backup list --state "$WORK/laptop" --api "$API" \
    >"$WORK/list-agent.txt" 2>"$WORK/list-agent.err" || fail "backup list through the agent: $(cat "$WORK/list-agent.err")"
  cmp -s "$WORK/list.txt" "$WORK/list-agent.txt" || fail "list through the agent differs: $(cat "$WORK/list-agent.txt")"
  setpriv --reuid=65534 --regid=65534 --clear-groups "$MV" backup files --state "$WORK/laptop" --api "$API" \
    >/dev/null 2>"$WORK/files-agent.err" && fail "backup files without the state"
  grep -q 'backup files: the backup keys of this device can only be read by an administrator' "$WORK/files-agent.err" ||
    fail "files without the state: $(cat "$WORK/files-agent.err")"
else
  echo "note: user 65534 cannot run $MV; list through the agent not tried"
fi

# files: the filter ignores letter case.
"$MV" backup files --state "$WORK/laptop" --filter DOCS >"$WORK/files.txt" 2>"$WORK/files.err" || fail "backup files: $(cat "$WORK/files.err")"
[ "$(wc -l <"$WORK/files.txt")" -eq 2 ] || fail "files --filter DOCS: $(cat "$WORK/files.txt")"
grep -qE '^       6 B  [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}  .*/docs/a file\.txt$' "$WORK/files.txt" ||
  fail "files line: $(cat "$WORK/files.txt")"

# restore: byte for byte, into ./merivane-restore by default.
mkdir -p "$WORK/cwd"
(cd "$WORK/cwd" && "$MV" backup restore --state "$WORK/laptop" --snapshot "$SNAP") >"$WORK/restore.txt" 2>"$WORK/restore.err" ||
  fail "backup restore: $(cat "$WORK/restore.err")"
grep -qx "Restored 4 file(s) (100.0 MB) from $SNAP into $WORK/cwd/merivane-restore" "$WORK/restore.txt" ||
  fail "restore line: $(cat "$WORK/restore.txt")"
# Off a terminal: the engine's log line, but no progress line.
grep -q $'\r' "$WORK/restore.err" && fail "backup restore drew progress off a terminal: $(cat -A "$WORK/restore.err")"
grep -q 'restore: 4 file(s), 100.0 MB written to ' "$WORK/restore.err" || fail "restore log: $(cat "$WORK/restore.err")"
OUT="$WORK/cwd/merivane-restore$SRC"
for f in "docs/a file.txt" "Ärger und Übermut/naïve café.txt" "docs/sub/empty.txt" "big file.bin"; do
  cmp -s "$SRC/$f" "$OUT/$f" || fail "restored $f differs"
done
[ "$(cd "$SRC" && find . -type f | sort)" = "$(cd "$OUT" && find . -type f | sort)" ] || fail "restored file set differs"
[ -e "$OUT/link" ] && fail "a link was backed up"
# Snapshots list files only: a folder with no file in it is not brought back.
[ -e "$OUT/empty dir" ] && fail "an empty folder came back"
# Restoring into a folder this device backs up is refused.
if "$MV" backup restore --state "$WORK/laptop" --target "$SRC/restored" >/dev/null 2>"$WORK/inside.err"; then
  fail "restore inside the backed-up folder"
fi
grep -q 'which this device backs up' "$WORK/inside.err" || fail "inside message: $(cat "$WORK/inside.err")"
[ -e "$SRC/restored" ] && fail "the refused restore wrote something"

# A plain-http coordination server that is not on this machine: refused
# before any request, the key never asked for.
mkdir -p "$WORK/insecure"
jq '.coord_url = "http://coord.example:8080"' "$WORK/laptop/state.json" >"$WORK/insecure/state.json"
MSG='backups need an https:// coordination server (the backup key must not travel unencrypted); use --allow-insecure-http only for testing'
for sub in list files restore; do
  if "$MV" backup "$sub" --state "$WORK/insecure" --snapshot "$SNAP" --target "$WORK/nowhere" >/dev/null 2>"$WORK/insecure.err"; then
    fail "backup $sub over plain http"
  fi
  grep -qF "backup $sub: $MSG" "$WORK/insecure.err" || fail "plain http $sub: $(cat "$WORK/insecure.err")"
done

# A backup key that is not 32 bytes.
ctl PUT /backup/faults '{"key":"c2hvcnQga2V5"}' >/dev/null
"$MV" backup files --state "$WORK/laptop" >/dev/null 2>"$WORK/key.err" && fail "backup files with a short key"
grep -q 'backup files: invalid backup key from server' "$WORK/key.err" || fail "short key: $(cat "$WORK/key.err")"
"$MV" backup now --api "$API" >/dev/null 2>"$WORK/key-now.err" && fail "backup now with a short key"
grep -q 'backup: invalid backup key from server (is `merivane up` running?)' "$WORK/key-now.err" ||
  fail "short key, now: $(cat "$WORK/key-now.err")"

# The server refuses chunks in the middle of an upload: the backup fails,
# the state keeps the error and sets the next try an hour from now (the
# interval is 24 hours), the previous snapshot stays the latest.
head -c $((12 * 1024 * 1024)) /dev/urandom >"$SRC/new.bin"
ctl PUT /backup/faults '{"chunk_status":507,"chunks_ok":1}' >/dev/null
KEPT=$(jq -r .last_snapshot "$WORK/laptop/state.json")
BEFORE=$(date +%s)
"$MV" backup now --api "$API" >/dev/null 2>"$WORK/refused.err" && fail "backup now while the server refuses chunks"
grep -q '507' "$WORK/refused.err" || fail "refused upload: $(cat "$WORK/refused.err")"
jq -e '.last_backup_error | test("507")' "$WORK/laptop/state.json" >/dev/null || fail "state: $(cat "$WORK/laptop/state.json")"
LAST=$(date -d "$(jq -r .last_backup "$WORK/laptop/state.json")" +%s)
WANT=$((BEFORE - 23 * 3600))
[ "$LAST" -ge $((WANT - 5)) ] && [ "$LAST" -le $((WANT + 120)) ] || fail "after a failure last_backup is $LAST, want about $WANT"
curl -sf "http://$API/status" | jq -e '.last_backup_error | test("507")' >/dev/null || fail "status view without the error"
grep -q 'backup: failed: .*507' "$WORK/laptop.log" || fail "no failure line in the log"
[ "$(jq -r .last_snapshot "$WORK/laptop/state.json")" = "$KEPT" ] || fail "a failed backup replaced the last snapshot"
# Once the server takes chunks again the next backup goes through.
ctl PUT /backup/faults '{}' >/dev/null
"$MV" backup now --api "$API" >/dev/null 2>"$WORK/after.err" || fail "backup after the fault: $(cat "$WORK/after.err")"
jq -e 'has("last_backup_error") | not' "$WORK/laptop/state.json" >/dev/null || fail "error kept after a success"
rm -f "$SRC/new.bin"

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
