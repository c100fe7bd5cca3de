#!/usr/bin/env python3
"""Checks every include of the os library against its group order.

The groups and their files are the os_group blocks of os/CMakeLists.txt,
in the order of OS_GROUPS. A file may include the files of its own group
and of the groups before it; another group's private header (under
source/internal/<group>/) only when that group's block names it under
INTERFACE.
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
OS = os.path.join(ROOT, "os")
KEYWORDS = ("HEADERS", "INTERFACE", "SOURCES", "PLATFORM")


def read_groups():
    text = open(os.path.join(OS, "CMakeLists.txt")).read()
    text = re.sub(r"#[^\n]*", "", text)
    order = re.search(r"set\(OS_GROUPS ([^)]*)\)", text).group(1).split()
    group_of, interface = {}, set()
    for name, body in re.findall(r"os_group\((\w+)([^)]*)\)", text):
        if name not in order:
            sys.exit(f"os_group({name}) is not in OS_GROUPS")
        keyword = None
        for word in body.split():
            if word in KEYWORDS:
                keyword = word
                continue
            path = "source/" + word if keyword in ("HEADERS", "INTERFACE") else word
            group_of[os.path.normpath(path)] = name
            if keyword == "INTERFACE":
                interface.add(os.path.normpath(path))
    return order, group_of, interface


def group_of_file(rel, group_of, order):
    if rel in group_of:
        return group_of[rel]
    parts = rel.split("/")
    if parts[0] == "source" and parts[1] == "internal":
        return parts[2]
    stem = os.path.splitext(rel)[0]
    for ext in (".cpp", ".h"):
        if stem + ext in group_of:
            return group_of[stem + ext]
    if parts[0] == "platform":
        return "platform"
    return None


def resolve(include, source):
    for base in (os.path.join(OS, "source"), os.path.join(OS, "platform"), os.path.dirname(source)):
        path = os.path.join(base, include)
        if os.path.isfile(path):
            return os.path.normpath(os.path.relpath(path, OS))
    return None


def main():
    order, group_of, interface = read_groups()
    rank = {name: i for i, name in enumerate(order)}
    errors = []
    for folder in ("source", "platform"):
        for base, _, names in os.walk(os.path.join(OS, folder)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(base, name)
                rel = os.path.normpath(os.path.relpath(path, OS))
                mine = group_of_file(rel, group_of, order)
                if mine is None:
                    errors.append(f"os/{rel}: in no group of os/CMakeLists.txt")
                    continue
                for number, line in enumerate(open(path), 1):
                    match = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if not match:
                        continue
                    target = resolve(match.group(1), path)
                    if target is None:
                        continue
                    theirs = group_of_file(target, group_of, order)
                    if theirs is None or theirs == mine:
                        continue
                    wrong = None
                    if rank[theirs] > rank[mine]:
                        wrong = f"{mine} includes {theirs}, a group after it"
                    elif target.startswith("source/internal/") and target not in interface:
                        wrong = f"{mine} includes a private header of {theirs} (not in its INTERFACE)"
                    if wrong is None:
                        continue
                    errors.append(f"os/{rel}:{number}: {match.group(1)}: {wrong}")
    for error in errors:
        print(error)
    if errors:
        print(f"{len(errors)} include(s) against the group order ({' < '.join(order)})")
        return 1
    print(f"includes follow the group order ({' < '.join(order)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
