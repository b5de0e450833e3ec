# Sourced by the scripts that run Windows programs under Wine: finds Wine,
# sets the environment every run uses, and converts paths. WINEPREFIX must
# be set before.

# Debian's wine64 package installs the loader outside PATH.
wine=$(command -v wine64 || true)
[ -n "$wine" ] || { [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64; } || true
wineserver=$(dirname "${wine:-/usr/lib/wine/wine64}")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
export WINEDEBUG=-all
# No Mono or Gecko download prompts, and no menu entries on the Linux
# desktop for what the installer puts in the Start menu.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Wine reads command lines and file names in the Unix locale's encoding.
export LANG=C.UTF-8 LC_ALL=C.UTF-8

# The Windows form of a path: on drive C inside the prefix, else on Wine's
# drive Z, which is the Unix root.
winpath() {
  local path=$1 drive=Z
  if [[ $path == "$WINEPREFIX/drive_c"/* ]]; then
    path=${path#"$WINEPREFIX/drive_c"}
    drive=C
  fi
  path=${path#/}
  printf '%s:\\%s' "$drive" "${path//\//\\}"
}

# Makes the prefix when it is missing, waits until it is ready, and keeps
# its server running until wine_stop. A server that ends with the last
# program takes Wine's own services down with it, and a program started in
# that moment dies with "Connection reset by peer": a check right after a
# killed process would fail for Wine's sake, not the program's.
wine_prefix_ready() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "$wineserver" -w || true
  fi
  "$wineserver" -p >/dev/null 2>&1 || true
}

# Counts a check: the description, then the command that must succeed. On
# failure the files named in $check_output (what the last program said) go
# to the log.
failures=0
passed=0
check_output=()
check() {
  local what=$1; shift
  if "$@"; then
    passed=$((passed + 1)); echo "  ok: $what"
  else
    failures=$((failures + 1)); echo "  FAILED: $what"
    [ ${#check_output[@]} -eq 0 ] || sed 's/^/    | /' "${check_output[@]}" 2>/dev/null | tail -n 8
  fi
}

# Ends the prefix's server, so that nothing outlives the run.
wine_stop() {
  [ -z "$wineserver" ] || "$wineserver" -k >/dev/null 2>&1 || true
}
