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

. "$(cd "$(dirname "$0")" && pwd)/wine_project.sh"
wine_language_folder "$@"

echo "prepare: $(seconds "$tool" prepare --source "$english" --project "$work/project") s"
translate_project "$work/project"
first=$(seconds "$tool" apply --project "$work/project")
written=$(grep -c '"result": "written"' "$work/out" || true)
refused=$(grep -c '"result": "refused"' "$work/out" || true)
echo "apply, writing every DLL: $first s ($written files written, $refused refused)"
grep '"result": "refused"' "$work/out" | head -3 || true
again=$(seconds "$tool" apply --project "$work/project")
echo "apply, nothing to change: $again s"
echo "validate: $(seconds "$tool" validate --project "$work/project") s, $(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(len(r["errors"]), "findings")' "$work/out")"
