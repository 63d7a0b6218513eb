#!/usr/bin/env bash
# Backups through the running agent against restic on the same data, in the
# same run. The development coordination server (keeping backups in a folder,
# as restic keeps its repository) and an agent in userspace mode on loopback;
# a generated data set (small text files, mid-sized files with repeated
# content, large random files). Timed: `merivane backup now` (first run and
# unchanged rerun) against `restic backup` (the same two runs), then
# `merivane backup restore` against `restic restore`. Prints each time and
# the ratio restic/merivane (above 1: merivane is faster). Both restores are
# compared with the source.
#   bench/backup_agent.sh [BUILD_DIR]
#   MERIVANE_BENCH_BACKUP_MB=1024 bench/backup_agent.sh     (default 256)
set -uo pipefail
umask 077

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
MB=${MERIVANE_BENCH_BACKUP_MB:-256}
MV="$BUILD/src/cmd/merivane/merivane"
COORD="$BUILD/tools/coord/merivane-coord-dev"
for t in restic curl jq python3; do
  command -v "$t" >/dev/null || { echo "backup_agent: $t is not installed (run scripts/setup)" >&2; exit 1; }
done
[ -x "$MV" ] && [ -x "$COORD" ] || { echo "backup_agent: build merivane and merivane-coord-dev first" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/merivane-backup-bench.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
die() { echo "backup_agent: $*" >&2; for f in "$WORK"/*.log; do echo "== $f" >&2; tail -n 20 "$f" >&2; done; exit 1; }
wait_for() {  # tries(tenths) command...
  local n=$1; shift
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
now() { date +%s.%N; }
secs() { python3 -c "print(f'{$2 - $1:.2f}')"; }
ratio() { python3 -c "print(f'{$1 / max($2, 0.001):.2f}')"; }

# The data set: 55% in large random files, 30% in 1 MiB files of repeated
# text, 15% in small files of 4-60 KiB.
DATA="$WORK/data"
python3 - "$DATA" "$MB" <<'EOF'
import os, random, sys
root, mb = sys.argv[1], int(sys.argv[2])
total = mb << 20
rnd = random.Random(7)
os.makedirs(root)
big = int(total * 0.55)
n = 0
while big > 0:
    size = min(big, 64 << 20)
    with open(os.path.join(root, f"large {n}.bin"), "wb") as f:
        f.write(rnd.randbytes(size))
    big -= size
    n += 1
words = [b"backup", b"policy", b"snapshot", b"chunk", b"r\xc3\xa9sum\xc3\xa9", b"device", b"mesh", b"key"]
mid = int(total * 0.30) >> 20
for i in range(mid):
    d = os.path.join(root, "docs", f"group {i % 16}")
    os.makedirs(d, exist_ok=True)
    line = b" ".join(rnd.choice(words) for _ in range(12)) + b"\n"
    with open(os.path.join(d, f"report {i}.txt"), "wb") as f:
        f.write((line * ((1 << 20) // len(line) + 1))[: 1 << 20])
small = int(total * 0.15)
i = 0
while small > 0:
    size = min(small, rnd.randint(4, 60) << 10)
    d = os.path.join(root, "small", f"{i % 64:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i}.dat"), "wb") as f:
        f.write(rnd.randbytes(size))
    small -= size
    i += 1
EOF
[ $? -eq 0 ] || die "cannot generate the data set"
FILES=$(find "$DATA" -type f | wc -l)
BYTES=$(du -sb "$DATA" | cut -f1)

# The coordination server and the agent; the policy names the data set but
# is off, so only requests start backups.
head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/authkey"
head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$WORK/control"
mkdir -p "$WORK/store"
"$COORD" --http 127.0.0.1:0 --authkey-file "$WORK/authkey" --control 127.0.0.1:0 --backup-dir "$WORK/store" \
  --control-token-file "$WORK/control" --poll-hold 2s >"$WORK/coord.out" 2>"$WORK/coord.log" &
PIDS+=($!)
wait_for 100 grep -q '^coord: control interface on ' "$WORK/coord.out" || die "the coordination server did not start"
URL=$(sed -n 's/^coord: listening on \(http:[^ ]*\).*/\1/p' "$WORK/coord.out" | head -n1)
CTL=$(sed -n 's/^coord: control interface on \([^ ]*\).*/\1/p' "$WORK/coord.out" | head -n1)
case "$CTL" in http*) ;; *) CTL="http://$CTL" ;; esac
curl -sS -X PUT -H "X-Control-Token: $(cat "$WORK/control")" -H 'Content-Type: application/json' \
  --data "{\"scan\":null,\"patch\":null,\"backup\":{\"enabled\":false,\"paths\":[\"$DATA\"]}}" \
  "$CTL/control/networks/default/policies" >/dev/null || die "policy"
API=127.0.0.1:$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$WORK/state" "$WORK/home"
HOME="$WORK/home" "$MV" up --coord "$URL" --authkey "$(cat "$WORK/authkey")" --state "$WORK/state" --hostname bench \
  --userspace --port 0 --api "$API" --drives "" --no-supervisor >"$WORK/agent.out" 2>"$WORK/agent.log" &
PIDS+=($!)
has_map() { curl -sf "http://$API/status" | jq -e '.peers != null'; }
wait_for 300 has_map || die "the agent got no network map"

backup_now() { "$MV" backup now --api "$API" >/dev/null 2>>"$WORK/now.log" || die "backup now failed"; }
t0=$(now); backup_now; t1=$(now); backup_now; t2=$(now)
MV_FIRST=$(secs "$t0" "$t1")
MV_AGAIN=$(secs "$t1" "$t2")

export RESTIC_REPOSITORY="$WORK/restic-repo" RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$WORK/restic-cache"
restic init --quiet >/dev/null 2>"$WORK/restic.log" || die "restic init"
restic_backup() { restic backup --quiet "$DATA" >/dev/null 2>>"$WORK/restic.log" || die "restic backup"; }
t0=$(now); restic_backup; t1=$(now); restic_backup; t2=$(now)
R_FIRST=$(secs "$t0" "$t1")
R_AGAIN=$(secs "$t1" "$t2")

t0=$(now)
"$MV" backup restore --state "$WORK/state" --target "$WORK/mv-restore" >/dev/null 2>"$WORK/restore.log" || die "merivane restore"
t1=$(now)
restic restore latest --quiet --target "$WORK/restic-restore" >/dev/null 2>>"$WORK/restic.log" || die "restic restore"
t2=$(now)
MV_RESTORE=$(secs "$t0" "$t1")
R_RESTORE=$(secs "$t1" "$t2")
diff -r "$DATA" "$WORK/mv-restore$DATA" >/dev/null || die "merivane's restore differs from the data set"
diff -r "$DATA" "$WORK/restic-restore$DATA" >/dev/null || die "restic's restore differs from the data set"

echo "data set: $FILES files, $((BYTES >> 20)) MiB ($DATA)"
printf '%-26s %10s %10s %16s\n' "" merivane restic "restic/merivane"
printf '%-26s %9ss %9ss %16s\n' "backup, first run" "$MV_FIRST" "$R_FIRST" "$(ratio "$R_FIRST" "$MV_FIRST")"
printf '%-26s %9ss %9ss %16s\n' "backup, unchanged rerun" "$MV_AGAIN" "$R_AGAIN" "$(ratio "$R_AGAIN" "$MV_AGAIN")"
printf '%-26s %9ss %9ss %16s\n' "restore" "$MV_RESTORE" "$R_RESTORE" "$(ratio "$R_RESTORE" "$MV_RESTORE")"
