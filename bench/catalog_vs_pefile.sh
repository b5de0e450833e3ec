#!/usr/bin/env bash
# Compares the DLL catalog (olva_catalog_bench) with the pefile library
# walking the same string tables, dialogs and menus (pefile_catalog.py)
# over a folder of real multi-language PE files, in one run: by default the
# Windows DLLs that Debian's Wine ships. Goal: pefile / ours >= 20.
#
# Usage: bench/catalog_vs_pefile.sh <build dir> [repetitions] [folder]
# The build dir must hold bench/olva_catalog_bench (ninja -C <build dir>
# olva_catalog_bench); python3-pefile is installed when missing.
set -euo pipefail

build_dir=${1:?usage: $0 <build dir> [repetitions] [folder]}
reps=${2:-3}
folder=${3:-/usr/lib/x86_64-linux-gnu/wine/x86_64-windows}
here=$(cd "$(dirname "$0")" && pwd)
ours="$build_dir/bench/olva_catalog_bench"
[ -x "$ours" ] || { echo "error: $ours not found; build olva_catalog_bench" >&2; exit 2; }
[ -d "$folder" ] || { echo "error: no folder $folder (install wine64, or name a folder)" >&2; exit 2; }
python=/usr/bin/python3  # Debian's, which python3-pefile serves
if ! "$python" -c 'import pefile' 2>/dev/null; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends python3-pefile >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Both read from the page cache: one untimed pass warms it.
find "$folder" -type f -exec cat {} + >/dev/null

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
seconds() { sed -E 's/.*"seconds": ([0-9.e-]+).*/\1/' "$1"; }

# The two take turns, so that a change in the machine's load falls on both.
: >"$work/ours.times"
: >"$work/pefile.times"
for ((i = 0; i < reps; i++)); do
  "$ours" "$folder" >"$work/ours.json"
  seconds "$work/ours.json" >>"$work/ours.times"
  "$python" "$here/pefile_catalog.py" "$folder" >"$work/pefile.json"
  seconds "$work/pefile.json" >>"$work/pefile.times"
done
ours_seconds=$(median <"$work/ours.times")
pefile_seconds=$(median <"$work/pefile.times")
echo "folder:  $folder, median of $reps runs each"
echo "ours:    $ours_seconds s  $(cat "$work/ours.json")"
echo "pefile:  $pefile_seconds s  $(cat "$work/pefile.json")"
awk -v ours="$ours_seconds" -v theirs="$pefile_seconds" 'BEGIN {
  printf "pefile / ours: %.1f (goal >= 20)\n", theirs / ours
}'
