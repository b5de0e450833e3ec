#!/usr/bin/python3
"""Prints what pefile, a reader independent of ours, finds in a PE image:
whether its checksum is right and every resource leaf in stored order, as
one JSON object.

Usage: pefile_leaves.py IMAGE
"""
import hashlib
import json
import sys

import pefile


def identifier(entry):
    """A named entry's text, or an ID entry's number."""
    if entry.name is not None:
        return entry.name.decode("utf-8")
    return entry.id


def main(path):
    pe = pefile.PE(path)
    leaves = []
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for type_entry in root.entries if root else []:
        for name_entry in type_entry.directory.entries:
            for language_entry in name_entry.directory.entries:
                data = language_entry.data.struct
                bytes_ = pe.get_data(data.OffsetToData, data.Size)
                leaves.append({
                    "type": identifier(type_entry),
                    "name": identifier(name_entry),
                    "language": identifier(language_entry),
                    "codepage": data.CodePage,
                    "bytes": len(bytes_),
                    "sha256": hashlib.sha256(bytes_).hexdigest(),
                    "rva": data.OffsetToData,
                })
    json.dump({
        "checksum_ok": pe.verify_checksum(),
        "leaves": leaves,
    }, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
