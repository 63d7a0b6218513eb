# Shared by the Wine suites (sourced): finding Wine, and a throw-away prefix
# for each suite.

# Sets $wine to Wine's 64-bit loader, or to "" when there is none.
wine_find() {
  wine=""
  local w
  for w in wine64 /usr/lib/wine/wine64 wine; do
    if command -v "$w" >/dev/null 2>&1; then wine="$(command -v "$w")"; break; fi
  done
}

# Programs run in the prefix under DIR, quietly, without the browser and
# .NET installers, and with nothing of the caller's MERIVANE_ settings.
wine_env() {  # DIR
  export WINEPREFIX="$1/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  local v
  for v in $(env | sed -n 's/^\(MERIVANE_[A-Z_]*\)=.*/\1/p'); do unset "$v"; done
}

# Creates the prefix. Its first start goes on updating it in the background:
# wait until every process of the prefix has ended, so that no test meets it
# half done.
wine_start() {
  "$wine" cmd /c exit 0 >/dev/null 2>&1 || true
  "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
}

# Ends the prefix's server and whatever still runs in it.
wine_stop() {  # DIR
  WINEPREFIX="$1/prefix" "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
}
