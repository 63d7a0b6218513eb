# Fetching the upstream tarball of a Debian source package (sourced by
# scripts/setup and scripts/build-windows).
#
# The source entry is derived from this machine's configured apt sources
# (same addresses, type deb-src) in a private list directory under the
# cache, so the system's apt configuration is left alone. Tarballs are
# checked against a pinned sha256.

debsrc_cache() { echo "${MERIVANE_CACHE_DIR:-$HOME/.cache/merivane}"; }

# debsrc_lists: the private source lists, updated once per process.
DEBSRC_READY=""
debsrc_lists() {
  [ -n "$DEBSRC_READY" ] && return 0
  local aptdir
  aptdir="$(debsrc_cache)/apt-src"
  rm -rf "$aptdir"
  mkdir -p "$aptdir/lists/partial" "$aptdir/sources.list.d"
  : >"$aptdir/sources.list"
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f" >>"$aptdir/sources.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$aptdir/sources.list.d/$(basename "$f")"
  done
  DEBSRC_OPTS=(-o "Dir::Etc::SourceList=$aptdir/sources.list"
    -o "Dir::Etc::SourceParts=$aptdir/sources.list.d"
    -o "Dir::State::Lists=$aptdir/lists"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=")
  # A third-party repository without sources only makes update complain;
  # whether a source was found is decided by the download.
  apt-get "${DEBSRC_OPTS[@]}" -q update >"$aptdir/update.log" 2>&1 || true
  DEBSRC_READY=1
}

# debsrc_fetch NAME=VERSION ORIG SHA256 DIR
#   Downloads the source package and leaves its upstream tarball ORIG in DIR
#   after checking its sha256.
debsrc_fetch() {
  local spec="$1" orig="$2" want="$3" dir="$4"
  debsrc_lists
  mkdir -p "$dir"
  local work
  work="$(mktemp -d)"
  if ! (cd "$work" && apt-get "${DEBSRC_OPTS[@]}" -q source --download-only "$spec" >"$work/log" 2>&1); then
    cat "$work/log" >&2
    rm -rf "$work"
    echo "could not download the source package $spec (see $(debsrc_cache)/apt-src/update.log)" >&2
    return 1
  fi
  local sum
  sum="$(sha256sum "$work/$orig" | cut -d' ' -f1)"
  if [ "$sum" != "$want" ]; then
    rm -rf "$work"
    echo "$orig has sha256 $sum, want $want" >&2
    return 1
  fi
  mv "$work/$orig" "$dir/$orig"
  rm -rf "$work"
}
