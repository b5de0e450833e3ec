#!/usr/bin/env bash
# Compares the throughput of olva::sha256_file with coreutils sha256sum on the
# same 1 GiB file, in one run. Goal: ours / sha256sum >= 0.9.
#
# Usage: bench/sha256_vs_sha256sum.sh <build dir> [repetitions]
# The build dir must hold bench/olva_bench (ninja -C <build dir> olva_bench);
# this script builds nothing.
set -euo pipefail

build_dir=${1:?usage: $0 <build dir> [repetitions]}
reps=${2:-5}
bench="$build_dir/bench/olva_bench"
[ -x "$bench" ] || { echo "error: $bench not found; build the olva_bench target" >&2; exit 2; }
command -v sha256sum >/dev/null || { echo "error: sha256sum not found" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/data.bin"
head -c 1G /dev/urandom >"$file"
bytes=$(stat -c %s "$file")

# Both read from the page cache: one untimed pass warms it.
sha256sum "$file" >/dev/null

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# sha256sum: wall-clock seconds of each run, then the median rate.
TIMEFORMAT=%R
sum_seconds=$(for ((i = 0; i < reps; i++)); do
  { time sha256sum "$file" >/dev/null; } 2>&1
done | median)
sum_rate=$(awk -v b="$bytes" -v s="$sum_seconds" 'BEGIN { printf "%.0f", b / s }')

# olva_bench: the median of as many repetitions, from its CSV report.
ours_rate=$(OLVA_BENCH_SHA256_FILE="$file" "$bench" \
  --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null |
  awk -F, '/^name,/ { for (i = 1; i <= NF; i++) if ($i == "bytes_per_second") col = i; next }
           col && $1 ~ /_median"?$/ { printf "%.0f", $col }')
[ -n "$ours_rate" ] || { echo "error: no median in the benchmark output" >&2; exit 1; }

awk -v n="$bytes" -v r="$reps" -v ours="$ours_rate" -v theirs="$sum_rate" 'BEGIN {
  ratio = ours / theirs
  printf "file:         %d bytes, median of %d runs each\n", n, r
  printf "olva sha256:  %.0f MiB/s\n", ours / 1048576
  printf "sha256sum:    %.0f MiB/s\n", theirs / 1048576
  printf "ratio:        %.3f (goal: >= 0.9) %s\n", ratio, (ratio >= 0.9 ? "met" : "NOT met")
  exit ratio >= 0.9 ? 0 : 1
}'
