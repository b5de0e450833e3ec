#!/usr/bin/env bash
# Compares the time of a source collection (collect_for_translation: every
# file hashed, streamed into the archive and hashed again, every member read
# back and checked) with `zip -r -6 -q` of the same generated lang/english
# folder of about 500 MiB, in one run. Goal: ours / zip <= 1.
#
# Usage: bench/collect_vs_zip.sh <build dir> [repetitions] [MiB]
# The build dir must hold bench/olva_collect_bench and
# bench/olva_bench_installation (ninja -C <build dir> olva_collect_bench
# olva_bench_installation); this script builds nothing.
set -euo pipefail

build_dir=${1:?usage: $0 <build dir> [repetitions] [MiB]}
reps=${2:-3}
mib=${3:-500}
collect="$build_dir/bench/olva_collect_bench"
make="$build_dir/bench/olva_bench_installation"
for tool in "$collect" "$make"; do
  [ -x "$tool" ] || { echo "error: $tool not found; build the $(basename "$tool") target" >&2; exit 2; }
done
command -v zip >/dev/null || { echo "error: zip not found" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$make" "$work/SW" "$mib" >/dev/null
lang="$work/SW/lang"
read -r files bytes < <(find "$lang/english" -type f -printf '%s\n' |
  awk '{ n++; b += $1 } END { printf "%d %d\n", n, b }')

# Both read from the page cache: one untimed pass warms it.
find "$work/SW" -type f -exec cat {} + >/dev/null

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Wall-clock seconds of each run, the two taking turns so that a change in
# the machine's load falls on both alike.
# The tools' own messages go to fd 3, the script's standard error.
TIMEFORMAT=%R
exec 3>&2
: >"$work/zip.times"
: >"$work/ours.times"
for ((i = 0; i < reps; i++)); do
  rm -f "$work/zip.zip" "$work/ours.zip"
  { time (cd "$lang" && zip -r -6 -q "$work/zip.zip" english 2>&3); } 2>>"$work/zip.times"
  { time "$collect" "$work/SW" "$work/ours.zip" >"$work/ours.json" 2>&3; } 2>>"$work/ours.times"
done
zip_seconds=$(median <"$work/zip.times")
ours_seconds=$(median <"$work/ours.times")
zip_bytes=$(stat -c %s "$work/zip.zip")
ours_bytes=$(stat -c %s "$work/ours.zip")
# The last collection's own split: up to the last file added, and after it.
phases=$(sed -E 's/.*"collect_seconds": ([0-9.]+).*"verify_seconds": ([0-9.]+).*/\1 \2/' "$work/ours.json")

awk -v n="$files" -v b="$bytes" -v r="$reps" -v ours="$ours_seconds" -v theirs="$zip_seconds" \
  -v ob="$ours_bytes" -v zb="$zip_bytes" -v phases="$phases" 'BEGIN {
  split(phases, part, " ")
  ratio = ours / theirs
  printf "folder:       %d files, %d bytes, median of %d runs each\n", n, b, r
  printf "collection:   %.2f s, archive %d bytes (last run: %.2f s adding, %.2f s verifying)\n", ours, ob, part[1], part[2]
  printf "zip -r -6 -q: %.2f s, archive %d bytes\n", theirs, zb
  printf "ratio:        %.3f (goal: <= 1) %s\n", ratio, (ratio <= 1 ? "met" : "NOT met")
  exit ratio <= 1 ? 0 : 1
}'
