#!/usr/bin/env python3
"""Prints one table of the benchmarks' figures against their goals.

Usage: report.py GOALS RESULTS

RESULTS holds configure.log, the build's configure output, and for every
program PROGRAM.state (one line: "ran RC", "timed out", "not built: WHY" or
"build failed") and, when it ran, PROGRAM.json (Google Benchmark's JSON) and
PROGRAM.log (what it printed).
"""

import json
import operator
import os
import re
import statistics
import sys

OPS = {"<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}
UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
# Sizes an absolute bound may be given in.
SIZE_UNITS = {"kb": 1e3, "mb": 1e6}


def base_name(run_name):
    """The benchmark's name without the tails its options add."""
    parts = [p for p in run_name.split("/") if ":" not in p and p not in ("real_time", "manual_time")]
    return "/".join(parts)


def kind_of(field):
    if field == "time" or field.endswith("_ms"):
        return "time"
    if field == "bps":
        return "bps"
    if field.endswith("_bytes"):
        return "bytes"
    return "plain"


def value_of(entry, field):
    """A field of one result, times in seconds."""
    if field == "time":
        return entry["real_time"] * UNITS[entry.get("time_unit", "ns")]
    if field == "bps":
        return entry.get("bytes_per_second")
    value = entry.get(field)
    if value is not None and field.endswith("_ms"):
        value /= 1000.0
    return value


def show(value, kind):
    if value is None:
        return "-"
    if kind == "time":
        for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
            if value >= scale:
                return "%.3g %s" % (value / scale, unit)
        return "%.3g ns" % (value / 1e-9)
    if kind == "bps":
        return "%.3g GB/s" % (value / 1e9) if value >= 1e9 else "%.3g MB/s" % (value / 1e6)
    if kind == "bytes":
        return "%.2f MiB" % (value / 1048576.0)
    return "%.4g" % value


class Program:
    """What one program left behind: its state, and its results by name."""

    def __init__(self, results, name):
        self.name = name
        self.why = None
        # What the configure step said of it: a peer it left out, say.
        self.notes = [line.lstrip("- ").strip() for line in read(os.path.join(results, "configure.log")).splitlines()
                      if line.lstrip("- ").startswith(name + ":")]
        self.runs = {}
        self.errors = {}
        state = read(os.path.join(results, name + ".state")).strip() or "not run"
        if state.startswith("ran "):
            self.load(os.path.join(results, name + ".json"))
            if not self.runs and not self.errors:
                self.why = last_words(os.path.join(results, name + ".log")) or "exited %s" % state[4:]
        else:
            self.why = state

    def load(self, path):
        try:
            with open(path) as stream:
                entries = json.load(stream).get("benchmarks", [])
        except (OSError, ValueError):
            return
        medians, singles = {}, {}
        for entry in entries:
            name = base_name(entry.get("run_name", entry["name"]))
            if entry.get("error_occurred"):
                self.errors[name] = entry.get("error_message", "skipped")
            elif entry.get("run_type") == "aggregate":
                if entry.get("aggregate_name") == "median":
                    medians[name] = entry
            else:
                singles.setdefault(name, []).append(entry)
        self.runs = {name: [entry] for name, entry in medians.items()}
        for name, entries in singles.items():
            self.runs.setdefault(name, entries)

    def figure(self, cell, peer=False):
        """(value, None) or (None, why it has none)."""
        name, _, field = cell.partition(":")
        field = field or "time"
        if name in self.errors:
            return None, "skipped: " + self.errors[name]
        if name not in self.runs:
            if peer and self.notes:
                return None, "skipped: " + "; ".join(self.notes)
            return None, "skipped: %s gave no %s" % (self.name, name)
        values = [value_of(entry, field) for entry in self.runs[name]]
        values = [value for value in values if value is not None]
        if not values:
            return None, "skipped: %s has no %s" % (name, field)
        return statistics.median(values), None


def read(path):
    try:
        with open(path, errors="replace") as stream:
            return stream.read()
    except OSError:
        return ""


def last_words(path):
    lines = [line.strip() for line in read(path).splitlines() if line.strip()]
    return lines[-1] if lines else ""


def parse_goals(path):
    rows = []
    for number, line in enumerate(read(path).splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        cells = [cell.strip() for cell in line.split("|")]
        if len(cells) != 6:
            sys.exit("%s:%d: want 6 cells, found %d" % (path, number, len(cells)))
        rows.append(cells)
    return rows


def parse_bound(text):
    """(subject, op, value): subject "ours/peer", "peer/ours" or "ours"; None for "-"."""
    if text == "-":
        return None
    match = re.fullmatch(r"(ours/peer|peer/ours|ours)\s*(<=|>=|<|>)\s*([0-9.]+)\s*([a-z]*)", text)
    if not match:
        sys.exit("bad bound: " + text)
    subject, op, number, unit = match.groups()
    if unit and unit not in UNITS and unit not in SIZE_UNITS:
        sys.exit("bad bound: " + text)
    value = float(number) * (UNITS.get(unit) or SIZE_UNITS.get(unit) or 1.0)
    return subject, op, value


def bound_text(bound, goal, kind="time"):
    if bound is None:
        return goal
    subject, op, value = bound
    if subject == "ours" and kind == "bytes":
        return "%s %s %g MB: %s" % (subject, op, value / 1e6, goal)
    if subject == "ours":
        unit = next((u for u in ("s", "ms", "us", "ns") if value >= UNITS[u]), "ns")
        return "%s %s %g %s: %s" % (subject, op, value / UNITS[unit], unit, goal)
    return "%s %s %g: %s" % (subject, op, value, goal)


def evaluate(row, programs):
    label, program, ours_cell, peer_cell, bound_cell, goal = row
    bound = parse_bound(bound_cell)
    prog = programs[program]
    kind = kind_of(ours_cell.partition(":")[2] or "time")
    cells = [label, "-", "-", "-", bound_text(bound, goal, kind)]
    if prog.why:
        broken = prog.why.startswith(("timed out", "build failed"))
        return cells + [("FAILED: " if broken else "skipped: ") + prog.why]
    ours, why = prog.figure(ours_cell)
    if why:
        return cells + [why]
    cells[1] = show(ours, kind)
    peer = None
    if peer_cell != "-":
        peer, why = prog.figure(peer_cell, peer=True)
        if why:
            return cells + ["peer " + why]
        cells[2] = show(peer, kind)
    subject = bound[0] if bound else "ours/peer"
    ratio = None
    if peer is not None and peer != 0 and ours != 0:
        ratio = peer / ours if subject == "peer/ours" else ours / peer
        cells[3] = "%.2f %s" % (ratio, "peer/ours" if subject == "peer/ours" else "ours/peer")
    if bound is None:
        return cells + ["-"]
    _, op, limit = bound
    measured = ours if subject == "ours" else ratio
    if measured is None:
        return cells + ["-"]
    return cells + ["yes" if OPS[op](measured, limit) else "GOAL MISSED"]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    goals, results = sys.argv[1], sys.argv[2]
    rows = parse_goals(goals)
    programs = {row[1]: None for row in rows}
    for name in programs:
        programs[name] = Program(results, name)
    table = [["benchmark", "ours", "peer", "ratio", "goal", "met?"]]
    table += [evaluate(row, programs) for row in rows]
    widths = [max(len(line[i]) for line in table) for i in range(len(table[0]))]
    for number, line in enumerate(table):
        print("| " + " | ".join(cell.ljust(width) for cell, width in zip(line, widths)) + " |")
        if number == 0:
            print("|" + "|".join("-" * (width + 2) for width in widths) + "|")
    missed = sum(1 for line in table[1:] if line[5] == "GOAL MISSED")
    skipped = sum(1 for line in table[1:] if "skipped" in line[5])
    failed = sum(1 for line in table[1:] if line[5].startswith("FAILED"))
    print("\n%d rows: %d goal(s) missed, %d skipped, %d failed." % (len(table) - 1, missed, skipped, failed))


if __name__ == "__main__":
    main()
