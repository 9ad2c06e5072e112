#!/usr/bin/env python3
"""Splits a per-run launcher's start into its parts, from the system calls of both processes as
`perf trace` sees them (kernel tracepoints: the processes run unchanged, only slower by the tracing).

Usage: split.py RUNS OUTPUT.json LAUNCHER

Marks, per run: the parent's first call (its process has started), its first readlink (its own
code begins: the own path), its mkdir (unpacking begins), its clone3 that returns the child's id
(unpacking is over), the child's first readlink, the child's last openat (the main library) and
its exit_group, and the parent's exit_group. Writes the median of each part over the runs, and the
median total, in milliseconds; or {"error": ...} when perf cannot trace here.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

LINE = re.compile(r"^\s*(?P<ts>[0-9.]+) \(\s*(?:[0-9.]+ ms)?\s*\): \S*?/(?P<pid>\d+) (?P<call>\w+)\((?P<rest>.*)$")
RESULT = re.compile(r"= (-?\d+)")
CONTINUED = re.compile(r"/(?P<pid>\d+)\s+\.\.\. \[continued\]: (?P<call>\w+)\(\)\)\s+= (?P<result>-?\d+)")
CALLS = "mkdir,openat,exit_group,clone3,readlink"

PARTS = [
    ("parent-process", "the parent's process start, from its first call (dynamic loader, C runtime)"),
    ("parent-own", "the parent's own start-up (own path, role, folder checks, signal handler)"),
    ("unpack", "unpacking (folder, lock, decoding, files written and closed)"),
    ("child-process", "the child's process start (spawn, exec, dynamic loader, C runtime)"),
    ("child-own", "the child's own start-up (own path, parent recognised, folder held)"),
    ("application", "the application: load of the main library, its entry, exit"),
    ("removal", "the parent after the child: removal of the folder, exit"),
]


def marks(text):
    events = []
    for line in text.splitlines():
        # A call that another process's event interrupted gets its result on a later line.
        c = CONTINUED.search(line)
        if c:
            for i in range(len(events) - 1, -1, -1):
                if events[i][1] == int(c["pid"]) and events[i][2] == c["call"] and events[i][3] is None:
                    events[i] = events[i][:3] + (int(c["result"]),)
                    break
            continue
        m = LINE.match(line)
        if m:
            result = RESULT.search(m["rest"])
            events.append((float(m["ts"]), int(m["pid"]), m["call"], int(result[1]) if result else None))
    parent = events[0][1]
    own = [e for e in events if e[1] == parent]
    spawn = next(e for e in own if e[2] == "clone3" and e[3] and any(
        x[1] == e[3] and x[2] == "readlink" for x in events))
    child = [e for e in events if e[1] == spawn[3]]
    child_exit = next(e for e in child if e[2] == "exit_group")
    points = [
        own[0][0],
        next(e for e in own if e[2] == "readlink")[0],
        next(e for e in own if e[2] == "mkdir")[0],
        spawn[0],
        next(e for e in child if e[2] == "readlink")[0],
        [e for e in child if e[2] == "openat" and e[0] < child_exit[0]][-1][0],
        child_exit[0],
        next(e for e in own if e[2] == "exit_group")[0],
    ]
    return {name: points[i + 1] - points[i] for i, (name, _) in enumerate(PARTS)}, points[-1] - points[0]


def main():
    runs, output, launcher = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    parts, totals = {name: [] for name, _ in PARTS}, []
    try:
        for _ in range(runs):
            with tempfile.NamedTemporaryFile("r", suffix=".trace") as trace:
                subprocess.run(["perf", "trace", "-e", CALLS, "-o", trace.name, "--", launcher],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                split, total = marks(trace.read())
            for name, value in split.items():
                parts[name].append(value)
            totals.append(total)
    except (OSError, subprocess.CalledProcessError, StopIteration, IndexError) as e:
        detail = getattr(e, "stderr", b"") or b""
        json.dump({"error": f"{type(e).__name__}: {detail.decode(errors='replace').strip()[:200] or e}"},
                  open(output, "w"))
        return
    json.dump({"runs": runs,
               "parts": [[name, what, statistics.median(parts[name])] for name, what in PARTS],
               "total": statistics.median(totals)}, open(output, "w"), indent=1)


if __name__ == "__main__":
    main()
