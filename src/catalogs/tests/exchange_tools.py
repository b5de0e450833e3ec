#!/usr/bin/python3
"""What translation tools written elsewhere make of olva-catalog's PO and
XLIFF files: polib and translate-toolkit read them, and polib edits them
the way a translator's tool would. Prints JSON on standard output.

Usage:
  exchange_tools.py po FILE            the entries as polib reads them
  exchange_tools.py xliff FILE         the units as translate-toolkit reads them
  exchange_tools.py edit FILE EDITS    applies EDITS (a JSON list of
                                       {"msgctxt", "msgstr"?, "fuzzy"?}) with
                                       polib and saves FILE
"""
import json
import sys

import polib
from translate.storage import xliff


def po_entries(path):
    entries = []
    for entry in polib.pofile(path):
        if entry.obsolete:
            continue
        entries.append({
            "msgctxt": entry.msgctxt,
            "msgid": entry.msgid,
            "msgstr": entry.msgstr,
            "fuzzy": entry.fuzzy,
            "flags": entry.flags,
            "comment": entry.comment,
            "tcomment": entry.tcomment,
            "occurrences": [file for file, _ in entry.occurrences],
        })
    return entries


def xliff_units(path):
    with open(path, "rb") as file:
        store = xliff.xlifffile.parsestring(file.read())
    units = []
    for unit in store.units:
        units.append({
            "id": unit.getid().split("\x04")[-1],
            "resname": unit.xmlelement.get("resname"),
            "source": unit.source,
            "target": unit.target or "",
            "fuzzy": unit.isfuzzy(),
            "approved": unit.isapproved(),
            "state": unit.get_state_n(),
            "developer": unit.getnotes("developer"),
            "translator": unit.getnotes("translator"),
        })
    return units


def edit(path, edits):
    po = polib.pofile(path, wrapwidth=0)
    by_context = {entry.msgctxt: entry for entry in po}
    for change in edits:
        entry = by_context[change["msgctxt"]]
        if "msgstr" in change:
            entry.msgstr = change["msgstr"]
        if "fuzzy" in change:
            if change["fuzzy"] and "fuzzy" not in entry.flags:
                entry.flags.append("fuzzy")
            if not change["fuzzy"] and "fuzzy" in entry.flags:
                entry.flags.remove("fuzzy")
    po.save(path)
    return {"edited": len(edits)}


def main(argv):
    command, path = argv[1], argv[2]
    if command == "po":
        result = po_entries(path)
    elif command == "xliff":
        result = xliff_units(path)
    elif command == "edit":
        result = edit(path, json.loads(argv[3]))
    else:
        raise SystemExit("unknown command " + command)
    json.dump(result, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv)
