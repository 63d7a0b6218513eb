#!/usr/bin/env bash
# Smoke tests of the Windows build under Wine, next to the Linux build:
#   tests/windows/smoke.sh LINUX_BUILD_DIR WINDOWS_EXE
# The usage and its exit code, the version line, the environment file, the
# log file, signed releases across both builds in both directions, and
# enrollment at the Linux development coordination server over pinned HTTPS
# on 127.0.0.1 with the state file written. Exit 77 (skipped) without Wine.
set -uo pipefail

linux_build="$(cd "$1" && pwd)"
exe="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
lin="$linux_build/src/cmd/merivane/merivane"
coord="$linux_build/tools/coord/merivane-coord-dev"

# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
wine_find
if [ -z "$wine" ]; then echo "smoke: no wine64: skipped"; exit 77; fi
for f in "$exe" "$lin" "$coord"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "smoke: missing $f" >&2; exit 1; }
done

work="$(mktemp -d /tmp/merivane-wine.XXXXXX)"
coord_pid=""
cleanup() {
  if [ -n "$coord_pid" ]; then kill "$coord_pid" 2>/dev/null; wait "$coord_pid" 2>/dev/null; fi
  # The prefix's own server, started by the runs below, ends with it.
  wine_stop "$work"
  rm -rf "$work"
}
trap cleanup EXIT
wine_env "$work"

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok - $1"; }
bad() { failed=$((failed + 1)); echo "FAIL - $1"; [ $# -gt 1 ] && echo "$2" | sed 's/^/    /'; }
# Runs the Windows program: out, err and code in $work/w.out, w.err, $code.
win() { timeout 120 "$wine" "$exe" "$@" >"$work/w.out" 2>"$work/w.err" </dev/null; code=$?; }
# A Linux path as the Windows program sees it (Wine's drive Z: is /).
winpath() { echo "Z:$1" | tr / '\\'; }

start=$SECONDS
wine_start
echo "# prefix ready in $((SECONDS - start)) s"

# Usage and exit code 2.
win
if [ "$code" = 2 ] && grep -q "connect machines across networks without opening ports" "$work/w.err"; then
  ok "usage on standard error, exit 2"
else
  bad "usage (exit $code)" "$(cat "$work/w.err")"
fi

# The version line.
win version
want="merivane 1.0.17 (windows/amd64)"
if [ "$code" = 0 ] && [ "$(head -n1 "$work/w.out" | tr -d '\r')" = "$want" ]; then
  ok "version: $want"
else
  bad "version (exit $code)" "$(cat "$work/w.out" "$work/w.err")"
fi

# Signed releases: a Linux key signs for Windows, a Windows key for Linux.
mkdir -p "$work/rel" && cd "$work/rel" || exit 1
head -c 4096 /dev/urandom >agent.bin
export MERIVANE_RELEASE_PASSPHRASE="correct horse battery"
"$lin" release keygen --out lin.key >/dev/null 2>&1
lpub="$("$lin" release pubkey --key lin.key 2>/dev/null)"
win release sign --key lin.key --version 1.0.18 --file agent.bin --out fromwin.mvrel
if [ "$code" = 0 ] && "$lin" release verify --file fromwin.mvrel --public-key "$lpub" >"$work/v.out" 2>&1 &&
  grep -q "^OK: merivane 1.0.18 for windows/amd64, 4096 bytes" "$work/v.out"; then
  ok "release: Linux key, signed on Windows, verified on Linux"
else
  bad "release sign on Windows (exit $code)" "$(cat "$work/w.err" "$work/v.out" 2>/dev/null)"
fi
win release keygen --out win.key
cat "$work/w.err" >"$work/k.err"
wpub=""
if [ "$code" = 0 ]; then
  win release pubkey --key win.key
  wpub="$(tr -d '\r\n' <"$work/w.out")"
fi
"$lin" release sign --key win.key --version 1.0.19 --file agent.bin --out fromlin.mvrel >/dev/null 2>"$work/s.err"
win release verify --file fromlin.mvrel --public-key "$wpub"
if [ -n "$wpub" ] && [ "$code" = 0 ] && grep -q "^OK: merivane 1.0.19 for windows/amd64, 4096 bytes" "$work/w.out"; then
  ok "release: Windows key, signed on Linux, verified on Windows"
else
  bad "release keygen/verify on Windows (exit $code)" "$(cat "$work/k.err" "$work/w.out" "$work/w.err" "$work/s.err")"
fi
win release verify --file fromlin.mvrel --public-key "$lpub"
if [ "$code" = 1 ]; then ok "release: the wrong key is refused"; else bad "release: wrong key (exit $code)"; fi
unset MERIVANE_RELEASE_PASSPHRASE
cd "$work" || exit 1

# The development coordination server on 127.0.0.1 with its own certificate.
"$coord" --https 127.0.0.1:0 --authkey smoke-key-1 --network acme >"$work/coord.out" 2>"$work/coord.err" &
coord_pid=$!
url="" pin=""
for _ in $(seq 1 300); do
  url="$(sed -n 's/^coord: listening on \(https:.*\)$/\1/p' "$work/coord.out" | head -n1)"
  pin="$(sed -n 's/^coord: certificate pin \([0-9a-f]\{64\}\)$/\1/p' "$work/coord.out" | head -n1)"
  [ -n "$url" ] && [ -n "$pin" ] && break
  sleep 0.1
done
[ -n "$url" ] || { bad "coordination server did not start" "$(cat "$work/coord.err")"; }

# Enrollment from the environment file (coordination server, key and pin),
# the state file written in the Windows path given.
printf '\xef\xbb\xbf# smoke\nMERIVANE_COORD = %s\nMERIVANE_AUTHKEY=smoke-key-1\r\nMERIVANE_SERVER_PIN=%s\n' "$url" "$pin" >"$work/env.txt"
export MERIVANE_ENV_FILE
MERIVANE_ENV_FILE="$(winpath "$work/env.txt")"
state="$(winpath "$work/device")"
win enroll --state "$state" --hostname winbox
if [ "$code" = 0 ] && grep -q "^enrolled: this device is 100\." "$work/w.out" &&
  grep -q '"machine_token": "' "$work/device/state.json" 2>/dev/null; then
  ok "enroll over pinned HTTPS from the environment file; state.json written"
else
  bad "enroll (exit $code)" "$(cat "$work/w.out" "$work/w.err")"
fi

# A wrong pin keeps the device out.
MERIVANE_SERVER_PIN="$(printf 'a%.0s' $(seq 64))" win enroll --state "$(winpath "$work/other")" --hostname winbox
if [ "$code" = 1 ] && grep -q "is not the one this device was set up with" "$work/w.err" && [ ! -e "$work/other/state.json" ]; then
  ok "enroll: a wrong pin is refused"
else
  bad "enroll with a wrong pin (exit $code)" "$(cat "$work/w.err")"
fi
unset MERIVANE_ENV_FILE

# The log file: a long-running command writes its lines there, with the
# time of day in front, instead of to standard error.
MERIVANE_LOG="$(winpath "$work/logs/merivane.log")" win up --no-supervisor --userspace --coord https://127.0.0.1:1 \
  --authkey nope --state "$(winpath "$work/upstate")"
if [ -s "$work/logs/merivane.log" ] && grep -qE '^[0-9]{2}:[0-9]{2}:[0-9]{2} ' "$work/logs/merivane.log"; then
  ok "log file written (up exit $code)"
else
  bad "log file (up exit $code)" "$(cat "$work/w.err" "$work/logs/merivane.log" 2>/dev/null)"
fi

echo "# wine smoke suite: $((SECONDS - start)) s"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
