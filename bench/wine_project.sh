# Sourced by the benchmarks of translation projects (apply_project.sh,
# carry_project.sh): a language folder of real DLLs, by default the 545
# Windows DLLs that Debian's Wine ships, beside a demo sldresu.dll and
# SLDWORKS.exe; the translation every benchmark fills its catalogs with;
# and the timer they share.

# wine_language_folder <build dir> [folder]: sets tool (olva-catalog of the
# build), work (a scratch folder, removed on exit unless KEEP is set) and
# english (the language folder, made in $work).
wine_language_folder() {
  local build_dir folder bench
  build_dir=$(realpath "${1:?usage: $0 <build dir> [folder]}")
  folder=${2:-/usr/lib/x86_64-linux-gnu/wine/x86_64-windows}
  bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  tool="$build_dir/src/tools/olva-catalog/olva-catalog"
  [ -x "$tool" ] || { echo "error: $tool not found; build olva-catalog" >&2; exit 2; }
  [ -d "$folder" ] || { echo "error: no folder $folder (install wine64, or name a folder)" >&2; exit 2; }

  work=$(mktemp -d)
  trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
  english="$work/SW/lang/english"
  mkdir -p "$english"
  cp "$folder"/*.dll "$english/"
  "$bench/../scripts/resource-pe" --exe "$bench/../scripts/demo/SLDWORKS.rc" "$work/SW/SLDWORKS.exe"
  "$bench/../scripts/resource-pe" "$bench/../scripts/demo/sldresu.rc" "$english/sldresu.dll"
}

# Times a command; its output goes to $work/out, a failure shows there.
seconds() {
  local start=$EPOCHREALTIME
  "$@" >"$work/out" || true
  awk -v start="$start" -v end="$EPOCHREALTIME" 'BEGIN { printf "%.2f", end - start }'
}

# translate_project <project>: every translatable text that a plain prefix
# keeps valid is translated and reviewed.
translate_project() {
  python3 - "$1" <<'PY'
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
}
