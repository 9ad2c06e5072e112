#!/usr/bin/env python3
"""Turns the figures that bench/run left in its work folder into the table of bench/results.md.

Usage: report.py WORK_DIR MACHINE_LINE
"""
import datetime
import json
import os
import sys

MIB = 1024 * 1024


def read_json(path):
    with open(path) as f:
        return {r["command"]: r for r in json.load(f)["results"]}


def read_numbers(path):
    """Every whitespace-separated integer of a file, by line."""
    with open(path) as f:
        return [[int(x) for x in line.split()] for line in f if line.strip()]


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def timing(result):
    """The median, the spread, and the mean processor time (user + system), which load cannot
    inflate."""
    cpu = (result["user"] + result["system"]) * 1000
    return f"{ms(result['median'])} (σ {result['stddev'] * 1000:.1f}; CPU {cpu:.0f} ms)"


def mib_from_kib(kib):
    return f"{kib / 1024:.1f} MiB" if kib >= 0 else "n/a"


def ratio(ours, other):
    return f"{ours / other:.3f}"


def row(label, value, against_ours="", goal="", met=""):
    return (label, value, against_ours, goal, met)


def section(title):
    return row(title, "")


def verdict(value, limit):
    return "yes" if value <= limit else "**no**"


def main():
    work, machine = sys.argv[1], sys.argv[2]
    path = lambda name: os.path.join(work, name)
    times = read_json(path("times.json"))
    runs = len(times["ours"]["times"])
    ours = times["ours"]["median"]
    peer = times["tar --zstd -xf + rm -rf"]["median"]
    decode = times["floor: zstd -d to /dev/null"]["median"]
    plain = times["floor: tar -xf + rm -rf"]["median"]
    floor = decode + plain

    memory = read_numbers(path("memory-linux.txt"))
    child_kib = max(m[0] for m in memory)
    parent_kib = max(m[1] for m in memory)
    run_kib = max(r[0] for r in read_numbers(path("rss-ours.txt")))
    tar_kib = read_numbers(path("rss-tar.txt"))[0][0]

    blob = os.path.getsize(path("app-linux.blob"))
    stream = os.path.getsize(path("payload.zst"))
    peer_size = os.path.getsize(path("app.tar.zst"))
    tar_size = os.path.getsize(path("app.tar"))

    pack = read_json(path("pack.json"))
    packer = pack["bralix-pack"]["median"]
    zstd_pack = pack["zstd -19 --long=27 -T1"]["median"]
    pack_runs = len(pack["bralix-pack"]["times"])

    instructions = read_numbers(path("instructions.txt"))[0][0]

    rows = [
        section(f"**Time**, median of {runs} runs, whole process to exit, folder removed"),
        row("ours: unpack, start the child, call the entry, remove the folder",
            timing(times["ours"]), "1"),
        row("`tar --zstd -xf` + `rm -rf`", timing(times["tar --zstd -xf + rm -rf"]),
            ratio(ours, peer), "≤ 1.0", verdict(ours / peer, 1.0)),
        row("floor, part 1: `zstd -d` of our compressed stream to /dev/null",
            timing(times["floor: zstd -d to /dev/null"])),
        row("floor, part 2: `tar -xf` of the plain tree + `rm -rf`",
            timing(times["floor: tar -xf + rm -rf"])),
        row("floor: sum of the two parts", ms(floor), ratio(ours, floor), "≤ 1.1",
            verdict(ours / floor, 1.1)),
        section("**Peak resident memory**"),
        row("ours, parent (its VmHWM once unpacking is over)", mib_from_kib(parent_kib), "",
            "≤ 16 MiB", verdict(parent_kib, 16 * 1024)),
        row("ours, child as it enters the application (VmHWM)", mib_from_kib(child_kib), "",
            "≤ 16 MiB", verdict(child_kib, 16 * 1024)),
        row("ours, largest process of the run (`/usr/bin/time -v`)", mib_from_kib(run_kib), "1"),
        row("`tar --zstd -xf`, largest of tar and zstd (`/usr/bin/time -v`)",
            mib_from_kib(tar_kib), ratio(run_kib, tar_kib)),
        section(f"**Size**, bytes (the tree: {tar_size:,} bytes as a tar)"),
        row("ours: the whole archive (table, stream, trailer)", f"{blob:,}", "1"),
        row("ours: the compressed stream alone", f"{stream:,}", ratio(blob, stream)),
        row("`zstd -19 --long=27` of a tar of the tree", f"{peer_size:,}", ratio(blob, peer_size),
            "≤ 1.01", verdict(blob / peer_size, 1.01)),
        section(f"**Packing**, median of {pack_runs} runs"),
        row("ours: `bralix-pack`, compression and link", timing(pack["bralix-pack"]), "1"),
        row("`zstd -19 --long=27 -T1` of the tar", timing(pack["zstd -19 --long=27 -T1"]),
            ratio(packer, zstd_pack), "≤ 0.5", verdict(packer / zstd_pack, 0.5)),
        section("**Cost of unpacking**"),
        row("ours, parent: instructions (callgrind, `--trace-children=no`)", f"{instructions:,}"),
    ]

    if os.path.exists(path("times-wine.json")):
        wine = read_json(path("times-wine.json"))
        wine_child, wine_parent = read_numbers(path("memory-wine.txt"))[0]
        wine_rss = read_numbers(path("rss-wine.txt"))[0][0]
        wine_empty = read_numbers(path("memory-wine-empty.txt"))[0][0]
        rows += [
            section("**Windows launcher under Wine** (untargeted: Wine is not Windows)"),
            row("ours under Wine, median time", timing(wine["ours under Wine"])),
            row("an empty program under Wine, median time",
                timing(wine["an empty program under Wine"])),
            row("ours under Wine, parent's peak working set", mib_from_kib(wine_parent)),
            row("ours under Wine, child's peak working set at the entry", mib_from_kib(wine_child)),
            row("ours under Wine, largest process (`/usr/bin/time -v`)", mib_from_kib(wine_rss)),
            row("an empty program under Wine, peak working set", mib_from_kib(wine_empty)),
        ]

    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out = [
        "# Benchmark results",
        "",
        f"{now}; {machine}.",
        "",
        "The ratio column is ours divided by the figure of that row; the goals are written the same"
        " way.",
        "",
        "| Figure | Value | Ours ÷ this | Goal | Met |",
        "|---|---:|---:|---|---|",
    ]
    out += ["| " + " | ".join(row) + " |" for row in rows]
    out += ["", NOTES.strip(), ""]
    print("\n".join(out))


NOTES = """
How each figure is taken (`bench/run`):

- The tree is the reference application tree (`make-corpus.sh`) with a small entry library of
  ours (`bench/entry.c`) in front as the main library; it returns 0 at once, so the time is the
  launcher's.
- Times: hyperfine, warm page cache, every command run through the same shell (hyperfine subtracts
  the shell's own start-up), every command unpacking into the same folder on the same file system
  and leaving it empty. `tar` runs as the user who started the bench, with its default options.
- Parent and child memory: the entry library, when `BRALIX_BENCH_MEMORY` names a file, reads its
  own `VmHWM` from /proc/self/status before doing anything else, and its parent's (the process
  named by `BRALIX_ONEFILE_PARENT`), which has finished unpacking and closed its decoder by then;
  the largest of three runs is shown. The timed runs leave the variable unset. `/usr/bin/time -v`
  gives the largest process of the whole run as a cross-check. Under Wine the entry asks
  `GetProcessMemoryInfo` instead, and an empty program (`bench/empty.c`) shows what Wine itself
  takes.
- Sizes: our archive as `bralix-pack --write-blob` writes it, against `zstd -19 --long=27` of
  `tar --sort=name` of the same tree.
- Instructions: callgrind on the parent alone. valgrind (3.19) knows no `pidfd_open`, so under it
  the parent stops with its launch error right after unpacking: the count covers start-up and
  unpacking, not the child or the removal.
"""

if __name__ == "__main__":
    main()
