#!/usr/bin/env bash
# How long `olva-catalog carry` takes over a whole installation: the
# project of bench/apply_project.sh (545 Wine DLLs and the demo's
# sldresu.dll, every text a prefix keeps valid translated and reviewed)
# carried into a fresh prepare of the same folder, then once more when
# every target is already in place; validate checks what was carried.
#
# Usage: bench/carry_project.sh <build dir> [folder]
# The build dir must hold src/tools/olva-catalog/olva-catalog.
set -euo pipefail

. "$(cd "$(dirname "$0")" && pwd)/wine_project.sh"
wine_language_folder "$@"

"$tool" prepare --source "$english" --project "$work/old" >/dev/null
translate_project "$work/old"
"$tool" prepare --source "$english" --project "$work/new" >/dev/null

totals() {
  python3 -c 'import json,sys; t=json.loads(open(sys.argv[1]).read().splitlines()[-1])["total"]; print(", ".join(f"{k} {v}" for k, v in t.items()))' "$work/out"
}
first=$(seconds "$tool" carry --from "$work/old" --project "$work/new")
echo "carry into a fresh project: $first s ($(totals))"
again=$(seconds "$tool" carry --from "$work/old" --project "$work/new")
echo "carry, nothing to change: $again s ($(totals))"
echo "validate: $(seconds "$tool" validate --project "$work/new") s, $(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(len(r["errors"]), "findings,", len(r.get("warnings", [])), "warnings")' "$work/out")"
