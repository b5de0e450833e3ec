#!/usr/bin/env python3
"""The peer of olva_catalog_bench: walks the same texts of every PE file of a
folder with the pefile library (string tables, classic and extended dialog
and menu templates) and prints one JSON line: files, files walked, files
pefile could not read, the non-empty texts by kind and the seconds.

Usage: pefile_catalog.py <folder>
"""
import json
import os
import struct
import sys
import time

import pefile

RT_MENU, RT_DIALOG, RT_STRING = 4, 5, 6


class Cursor:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def unpack(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += struct.calcsize("<" + fmt)
        return values

    def align(self):
        self.pos = (self.pos + 3) & ~3

    def text(self):
        end = self.pos
        while self.data[end:end + 2] != b"\0\0":
            end += 2
            if end >= len(self.data):
                raise ValueError("unterminated text")
        value = self.data[self.pos:end].decode("utf-16-le")
        self.pos = end + 2
        return value

    def name(self):
        (first,) = struct.unpack_from("<H", self.data, self.pos)
        if first == 0xFFFF:
            self.pos += 4
            return ""
        return self.text()


def strings(data):
    cursor, texts = Cursor(data), []
    for _ in range(16):
        (length,) = cursor.unpack("H")
        texts.append(data[cursor.pos:cursor.pos + 2 * length].decode("utf-16-le"))
        cursor.pos += 2 * length
    return texts


def dialog(data):
    cursor, texts = Cursor(data), []
    extended = data[:4] == b"\x01\x00\xff\xff"
    if extended:
        _, _, _, _, style, count, _, _, _, _ = cursor.unpack("HHIIIHhhhh")
    else:
        style, _, count, _, _, _, _ = cursor.unpack("IIHhhhh")
    cursor.name()
    cursor.name()
    texts.append(cursor.text())
    if style & 0x40:
        cursor.unpack("H")
        if extended:
            cursor.unpack("HBB")
        cursor.text()
    for _ in range(count):
        cursor.align()
        cursor.unpack("IIIhhhhI" if extended else "IIhhhhH")
        cursor.name()
        texts.append(cursor.name())
        (extra,) = cursor.unpack("H")
        cursor.pos += extra
    return texts


def menu(data):
    cursor, texts = Cursor(data), []
    version, offset = cursor.unpack("HH")
    cursor.pos += offset
    depth = 1
    while depth and cursor.pos < len(data):
        if version == 0:
            (flags,) = cursor.unpack("H")
            if not flags & 0x10:
                cursor.unpack("H")
            texts.append(cursor.text())
            popup, last = flags & 0x10, flags & 0x80
        else:
            _, _, _, info = cursor.unpack("IIIH")
            texts.append(cursor.text())
            cursor.align()
            popup, last = info & 0x01, info & 0x80
            if popup:
                cursor.unpack("I")
        if popup:
            depth += 1
        elif last:
            depth -= 1
    return texts


WALKERS = {RT_STRING: ("string", strings), RT_DIALOG: ("dialog", dialog), RT_MENU: ("menu", menu)}


def walk(path, counts):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in resources.entries if resources else []:
        if kind.id not in WALKERS:
            continue
        label, walker = WALKERS[kind.id]
        for name in kind.directory.entries:
            for language in name.directory.entries:
                entry = language.data.struct
                data = pe.get_data(entry.OffsetToData, entry.Size)
                counts[label] = counts.get(label, 0) + sum(1 for text in walker(data) if text)


def main():
    folder = sys.argv[1]
    paths = sorted(os.path.join(root, name) for root, _, names in os.walk(folder)
                   for name in names if name.endswith((".dll", ".exe")))
    counts, walked, failed = {}, 0, 0
    start = time.perf_counter()
    for path in paths:
        try:
            walk(path, counts)
            walked += 1
        except Exception:
            failed += 1
    seconds = time.perf_counter() - start
    print(json.dumps({"files": len(paths), "walked": walked, "failed": failed,
                      "entries": counts, "seconds": seconds}, ensure_ascii=False))


if __name__ == "__main__":
    main()
