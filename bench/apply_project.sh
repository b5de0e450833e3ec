#!/usr/bin/env bash
# How long `olva-catalog apply` takes over a project of real DLLs: by
# default the 545 Windows DLLs that Debian's Wine ships, made a language
# folder beside a demo sldresu.dll and SLDWORKS.exe. Every translatable
# text that a plain prefix keeps valid is translated and reviewed; apply
# then writes every DLL, and a second run finds nothing to change.
#
# Usage: bench/apply_project.sh <build dir> [folder]
# The build dir must hold src/tools/olva-catalog/olva-catalog.
set -euo pipefail

build_dir=$(realpath "${1:?usage: $0 <build dir> [folder]}")
folder=${2:-/usr/lib/x86_64-linux-gnu/wine/x86_64-windows}
here=$(cd "$(dirname "$0")" && pwd)
tool="$build_dir/src/tools/olva-catalog/olva-catalog"
[ -x "$tool" ] || { echo "error: $tool not found; build olva-catalog" >&2; exit 2; }
[ -d "$folder" ] || { echo "error: no folder $folder (install wine64, or name a folder)" >&2; exit 2; }

work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
english="$work/SW/lang/english"
mkdir -p "$english"
cp "$folder"/*.dll "$english/"
"$here/../scripts/resource-pe" --exe "$here/../scripts/demo/SLDWORKS.rc" "$work/SW/SLDWORKS.exe"
"$here/../scripts/resource-pe" "$here/../scripts/demo/sldresu.rc" "$english/sldresu.dll"

# Times a command; its output goes to $work/out, a failure shows there.
seconds() {
  local start=$EPOCHREALTIME
  "$@" >"$work/out" || true
  awk -v start="$start" -v end="$EPOCHREALTIME" 'BEGIN { printf "%.2f", end - start }'
}

echo "prepare: $(seconds "$tool" prepare --source "$english" --project "$work/project") s"
python3 - "$work/project" <<'PY'
import json, pathlib, sys
catalogs = pathlib.Path(sys.argv[1]) / "translations" / "uk-UA"
total = translated = 0
for path in catalogs.rglob("*.json"):
    if path.name == "index.json":
        continue
    document = json.loads(path.read_text(encoding="utf-8"))
    for entry in document["entries"]:
        total += 1
        source = entry["source"]
        # A prefix keeps every check's subject, except where the start of
        # the text is itself one: NUL fields, markers, boundary spaces.
        if not entry["translatable"] or "\0" in source or "^$" in source or source[:1].isspace():
            continue
        entry["target"] = "Укр " + source
        entry["status"] = "reviewed"
        translated += 1
    path.write_text(json.dumps(document, ensure_ascii=False, indent=2), encoding="utf-8")
print(f"entries: {total}, translated: {translated}")
PY
first=$(seconds "$tool" apply --project "$work/project")
written=$(grep -c '"result": "written"' "$work/out" || true)
refused=$(grep -c '"result": "refused"' "$work/out" || true)
echo "apply, writing every DLL: $first s ($written files written, $refused refused)"
grep '"result": "refused"' "$work/out" | head -3 || true
again=$(seconds "$tool" apply --project "$work/project")
echo "apply, nothing to change: $again s"
echo "validate: $(seconds "$tool" validate --project "$work/project") s, $(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(len(r["errors"]), "findings")' "$work/out")"
