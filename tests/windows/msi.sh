#!/usr/bin/env bash
# Checks the Windows installer package:
#   tests/windows/msi.sh MSI
# Its tables (msiinfo): the files, components and folder, the set-up action
# with its command line, hidden and deferred as the machine, its place after
# InstallFiles, the removal before RemoveFiles, the hidden and secure
# properties and the version. Then, when Wine and the cross compiler are
# there, an install, a failed install and an uninstall under Wine's msiexec,
# with a stand-in powershell.exe that prints what install.ps1 would get.
set -uo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
msi="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
[ -f "$msi" ] || { echo "msi: missing $1" >&2; exit 1; }
command -v msiinfo >/dev/null || { echo "msi: msiinfo not found: run scripts/setup" >&2; exit 1; }

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok - $1"; }
bad() { failed=$((failed + 1)); echo "FAIL - $1"; [ $# -gt 1 ] && echo "$2" | sed 's/^/    /'; }
check() { if eval "$2"; then ok "$1"; else bad "$1" "${3:-}"; fi; }
# The rows of a table without its three header lines, tab-separated.
table() { msiinfo export "$msi" "$1" | tail -n +4 | tr -d '\r'; }
# Column $3 of the row whose first column is $2 in table $1.
cell() { table "$1" | awk -F'\t' -v k="$2" -v c="$3" '$1 == k { print $c }'; }
seq_of() { cell InstallExecuteSequence "$1" 3; }

# --- tables ---------------------------------------------------------------
version="$(sed -n 's/^inline constexpr std::string_view kVersion = "\([0-9.]*\)";$/\1/p' src/service/version.h)"
check "version $version" '[ "$(cell Property ProductVersion 2)" = "$version" ]'
check "64-bit package" 'msiinfo suminfo "$msi" | grep -q "^Template: x64;"'

check "folder: Program Files (64-bit)\\Merivane" \
  '[ "$(table Directory | awk -F"\t" "\$1 == \"INSTALLDIR\" { print \$2 \"|\" \$3 }")" = "ProgramFiles64Folder|Merivane" ]'
for f in merivane.exe install.ps1; do
  comp="$(cell File "$f" 2)"
  check "file $f in component $comp, installed into INSTALLDIR, 64-bit" \
    '[ -n "$comp" ] && [ "$(cell File "$f" 3)" = "$f" ] && [ "$(cell Component "$comp" 3)" = INSTALLDIR ] &&
     [ $(( $(cell Component "$comp" 4) & 256 )) = 256 ]'
done
check "merivane.exe is stripped (under 64 MiB)" '[ "$(cell File merivane.exe 4)" -lt 67108864 ]'

want='msi-setup -EnrollKey "[ENROLLKEY]" -Server "[SERVER]" -ServerPin "[SERVERPIN]" -DeviceName "[DEVICENAME]" -MsiNoTray "[NOTRAY]"'
check "set-up action runs merivane.exe msi-setup with the properties" \
  '[ "$(cell CustomAction MerivaneSetup 3)" = merivane.exe ] && [ "$(cell CustomAction MerivaneSetup 4)" = "$want" ]' \
  "$(table CustomAction)"
type="$(cell CustomAction MerivaneSetup 2)"
# 18: an installed executable; 0x400 deferred; 0x800 as the machine; 0x2000
# command line kept out of the log; return code checked (no 0x40).
check "set-up action: installed exe, deferred, as the machine, hidden target, checked (type $type)" \
  '[ $((type & 0x3f)) = 18 ] && [ $((type & 0x400)) != 0 ] && [ $((type & 0x800)) != 0 ] &&
   [ $((type & 0x2000)) != 0 ] && [ $((type & 0x40)) = 0 ]'
check "removal runs msi-setup -Uninstall, deferred, as the machine" \
  '[ "$(cell CustomAction MerivaneRemove 4)" = "msi-setup -Uninstall" ] &&
   t=$(cell CustomAction MerivaneRemove 2) && [ $((t & 0x3f)) = 18 ] && [ $((t & 0xc00)) = $((0xc00)) ]'
check "set-up action after InstallFiles and before InstallFinalize, not on removal" \
  '[ "$(seq_of MerivaneSetup)" -gt "$(seq_of InstallFiles)" ] &&
   [ "$(seq_of MerivaneSetup)" -lt "$(seq_of InstallFinalize)" ] &&
   [ "$(cell InstallExecuteSequence MerivaneSetup 2)" = "NOT REMOVE~=\"ALL\"" ]' "$(table InstallExecuteSequence)"
check "removal after StopServices and before RemoveFiles, not on an upgrade" \
  '[ "$(seq_of MerivaneRemove)" -gt "$(seq_of StopServices)" ] &&
   [ "$(seq_of MerivaneRemove)" -lt "$(seq_of RemoveFiles)" ] &&
   [ "$(cell InstallExecuteSequence MerivaneRemove 2)" = "REMOVE~=\"ALL\" AND NOT UPGRADINGPRODUCTCODE" ]'
check "an upgrade removes the old version before installing" \
  '[ "$(seq_of RemoveExistingProducts)" -gt "$(seq_of InstallValidate)" ] &&
   [ "$(seq_of RemoveExistingProducts)" -lt "$(seq_of InstallInitialize)" ]'
check "a running agent is stopped before its files change" \
  '[ "$(table ServiceControl | awk -F"\t" "\$2 == \"Merivane\" { print \$3 }")" = 34 ]'
check "the enrollment key is a hidden property" \
  'cell Property MsiHiddenProperties 2 | tr ";" "\n" | grep -qx ENROLLKEY'
secure="$(cell Property SecureCustomProperties 2)"
check "the public properties are secure" \
  'for p in SERVER SERVERPIN DEVICENAME NOTRAY ENROLLKEY; do echo "$secure" | tr ";" "\n" | grep -qx "$p" || exit 1; done'

# --- an install under Wine ------------------------------------------------
# shellcheck source=lib.sh
. tests/windows/lib.sh
wine_find
cc=x86_64-w64-mingw32-gcc-posix
if [ -z "$wine" ] || ! command -v "$cc" >/dev/null; then
  echo "# no Wine or no cross compiler: the install under Wine is skipped"
else
  work="$(mktemp -d /tmp/merivane-msi.XXXXXX)"
  cleanup() {
    wine_stop "$work"
    rm -rf "$work"
  }
  trap cleanup EXIT
  wine_env "$work"
  start=$SECONDS
  wine_start
  c="$work/prefix/drive_c"
  "$cc" -O2 -o "$c/windows/system32/WindowsPowerShell/v1.0/powershell.exe" tests/windows/fake_powershell.c
  mkdir -p "$c/ProgramData/Merivane/logs"
  cp "$msi" "$work/merivane.msi"
  m='Z:'"$(echo "$work/merivane.msi" | tr / '\\')"
  log="$c/ProgramData/Merivane/logs/msi-setup.log"
  settings="$c/ProgramData/Merivane/device/msi-settings.json"
  app="$c/Program Files/Merivane"
  echo "# prefix ready in $((SECONDS - start)) s"

  timeout 300 "$wine" msiexec /i "$m" /qn SERVER=https://coord.test SERVERPIN=sha256/0f1e \
    DEVICENAME="front desk" NOTRAY=1 ENROLLKEY=mk-secret-1 >/dev/null 2>&1
  code=$?
  args="$(tr -d '\r' <"$log" 2>/dev/null)"
  wantargs="arg: -NoProfile
arg: -NonInteractive
arg: -ExecutionPolicy
arg: Bypass
arg: -File
arg: C:\\Program Files\\Merivane\\install.ps1
arg: -Server
arg: https://coord.test
arg: -ServerPin
arg: sha256/0f1e
arg: -DeviceName
arg: front desk
arg: -NoTray
key: ***"
  check "install: files in Program Files\\Merivane, install.ps1 gets the properties (exit $code)" \
    '[ "$code" = 0 ] && [ -f "$app/merivane.exe" ] && [ -f "$app/install.ps1" ] && [ "$args" = "$wantargs" ]' \
    "$args"
  check "install: the key reached the script's environment only, and is masked in the log" \
    '! grep -rq mk-secret-1 "$c/ProgramData/Merivane"'
  check "install: the settings are remembered" \
    '[ "$(cat "$settings")" = "{\"server\":\"https://coord.test\",\"server_pin\":\"sha256/0f1e\",\"device_name\":\"front desk\",\"no_tray\":true}" ]' \
    "$(cat "$settings" 2>/dev/null)"
  saved="$(cat "$settings" 2>/dev/null)"

  timeout 300 "$wine" msiexec /x "$m" /qn >/dev/null 2>&1
  code=$?
  args="$(tr -d '\r' <"$log" 2>/dev/null)"
  check "uninstall: the script gets -Uninstall alone, the files go, the settings stay (exit $code)" \
    '[ "$code" = 0 ] && [ ! -e "$app/merivane.exe" ] && echo "$args" | grep -qx "arg: -Uninstall" &&
     ! echo "$args" | grep -q "arg: -Server" && [ "$(cat "$settings")" = "$saved" ]' "$args"

  rm -f "$settings"
  timeout 300 "$wine" msiexec /i "$m" /qn SERVER=https://coord.test DEVICENAME=fail-me >/dev/null 2>&1
  code=$?
  args="$(tr -d '\r' <"$log" 2>/dev/null)"
  check "a failing script fails the install, which is rolled back (exit $code)" \
    '[ "$code" != 0 ] && [ ! -e "$app/merivane.exe" ] && [ ! -e "$settings" ]' "$args"
  echo "# installs under Wine: $((SECONDS - start)) s"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
