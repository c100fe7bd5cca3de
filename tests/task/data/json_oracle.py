#!/usr/bin/env python3
"""Checks values read by the JSON reader against Python's json module.

Each line of the case file: hex(document for Python) hex(path) type hex(value)
strict (hex "-" is the empty text). Our type numbers: 1 array, 2 object, 3 string, 4 boolean, 5 number,
6 null. With strict 0 (a lenient document, rewritten for Python) arrays and
objects are compared by type only, their raw text not being standard JSON.
"""
import json
import re
import sys


def walk(doc, path):
    if path == "":
        return doc
    value = doc
    for i, part in enumerate(path.split(".")):
        m = re.fullmatch(r"([^\[]*)(?:\[(\d+)\])?", part)
        key, index = m.group(1), m.group(2)
        if key != "" or not (i == 0 and isinstance(value, list)):
            value = value[key]
        if index is not None:
            value = value[int(index)]
    return value


def type_of(value):
    if isinstance(value, bool):
        return 4
    if isinstance(value, dict):
        return 2
    if isinstance(value, list):
        return 1
    if isinstance(value, str):
        return 3
    if isinstance(value, (int, float)):
        return 5
    return 6


def text(hex_text):
    return "" if hex_text == "-" else bytes.fromhex(hex_text).decode("utf-8")


def main():
    failures = 0
    cases = 0
    for line in open(sys.argv[1], encoding="ascii"):
        doc_hex, path_hex, our_type, value_hex, strict = line.split()
        doc = json.loads(text(doc_hex))
        path = text(path_hex)
        ours = text(value_hex)
        expected = walk(doc, path)
        cases += 1
        ok = int(our_type) == type_of(expected)
        if ok and isinstance(expected, str):
            ok = ours == expected
        elif ok and (type_of(expected) in (4, 5, 6) or strict == "1"):
            mine = json.loads(ours)
            ok = mine == expected and type(mine) is type(expected)
        if not ok:
            failures += 1
            print("FAIL path=%r ours=(%s, %r) python=(%d, %r)" % (path, our_type, ours, type_of(expected), expected))
    print("%d cases, %d failures" % (cases, failures))
    return 1 if failures or cases == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
