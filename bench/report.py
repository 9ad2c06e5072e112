#!/usr/bin/env python3
"""Turns the figures that bench/run left in its work folder into the table of bench/results.md.

Usage: report.py WORK_DIR MACHINE_LINE
"""
import datetime
import json
import os
import sys

MIB = 1024 * 1024

# Every goal of the table, in one place: its limit, as the goal column shows it, what it bounds, and
# where it comes from. All were set for the project together with the benchmark, as ratios measured
# in the same run (memory as an absolute bound).
GOALS = {
    "time-tar": (0.65, "≤ 0.65", "time against `tar --zstd -xf` + `rm -rf` of the same tree",
                 "decoding and writing at the same time, on every core, must leave unpacking by hand "
                 "well behind, not merely match it."),
    "time-decode": (1.2, "≤ 1.2", "time against `zstd -d` of our own stream to /dev/null",
                    "with decoding and writing overlapped, a whole run costs little more than "
                    "decoding alone."),
    "time-floor": (1.1, "≤ 1.1",
                   "time against the floor (decode alone, plus writing and removing the plain "
                   "tree)",
                   "the launcher adds at most a tenth to work that no unpacker can skip."),
    "memory-parent": (12 * 1024, "≤ 12 MiB", "the parent's peak resident memory",
                      "the launcher must cost little memory beside the application it starts: the "
                      "decoder's 8 MiB window and little more."),
    "memory-child": (16 * 1024, "≤ 16 MiB",
                     "the child's peak resident memory before the application's entry",
                     "what the launcher still holds there, the application cannot use."),
    "size": (1.01, "≤ 1.01", "archive size against `zstd -19 --long=27` of a tar of the tree",
             "table, trailer and a decoder window small enough for the memory goals cost at most "
             "1 %; where size and memory pull apart, memory wins."),
    "tiny": (2.0, "≤ 2.0",
             "a tiny application's per-run start against the same program run directly",
             "a small application must not pay a large fixed cost: two process starts, unpacking and "
             "removal together cost at most as much again as the application's own start."),
    "kept-start": (1.5, "≤ 1.5",
                   "a kept folder's start against a plain program that loads the same main library "
                   "from it and calls its entry",
                   "with a kept folder the launcher starts nearly as fast as the unpacked application: "
                   "what it adds is the check that every file is there with its size."),
    "wine-floor": (1.0, "≤ 1.0",
                   "the Windows launcher under Wine against its floor: the same files written from "
                   "memory and removed by one program, plus one more empty start",
                   "on Windows file creation is the cost, and the launcher overlaps it with decoding "
                   "and the other files' creation; Wine stands in for Windows here."),
    "kept-first": (1.05, "≤ 1.05", "a --cache launcher's first run against a per-run launcher's run",
                   "keeping the folder costs the first run next to nothing."),
    "packing-beside": (0.1, "≤ 100 ms",
                       "the packer's time beside compression: a ready archive made into a launcher",
                       "no compiler or linker runs at pack time; packing costs the compression and a small "
                       "constant."),
    "packing": (0.5, "≤ 0.5",
                "packing time against single-threaded `zstd -19 --long=27` of a tar of the same tree, "
                "on the reference tree and on a tree three times its size",
                "the packer puts every core to work on every tree size, so packing must cost clearly "
                "less than compressing by hand on one."),
}


def read_json(path):
    with open(path) as f:
        return json.load(f)


def read_results(path):
    return {r["command"]: r for r in read_json(path)["results"]}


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
    # One run has no spread.
    spread = f"σ {result['stddev'] * 1000:.1f}; " if result["stddev"] is not None else ""
    return f"{ms(result['median'])} ({spread}CPU {cpu:.0f} ms)"


def mib_from_kib(kib):
    return f"{kib / 1024:.1f} MiB" if kib >= 0 else "n/a"


def ratio(ours, other):
    return f"{ours / other:.3f}"


def row(label, value, against_ours="", goal="", met=""):
    return (label, value, against_ours, goal, met)


def runs_of(count):
    return f"{count} run" if count == 1 else f"{count} runs"


def section(title):
    return row(title, "")


def goal_row(label, value, against_ours, goal, measured):
    """A row with a goal: `measured` is the figure compared with the goal's limit."""
    limit, shown, _, _ = GOALS[goal]
    return row(label, value, against_ours, shown, "yes" if measured <= limit else "**no**")


def packing_rows(path, packing, name, label):
    """ours, the peer at 2^27 with long matching (the goal), the peer at our window."""
    tree = packing["trees"][name]
    wlog, workers = tree["window_log"], packing["workers"]
    pack = read_results(path(f"pack-{name}.json"))
    ours = pack["bralix-pack"]["median"]
    long_pack = pack[packing["peer_long"]]
    same_pack = pack[tree["peer_same"]]
    tar_size = os.path.getsize(path(tree["tar"]))
    return [
        row(f"{label}, {tar_size:,}-byte tar: ours, `bralix-pack`, compression and launcher, window "
            f"2^{wlog}, {workers} workers (one per core)", timing(pack["bralix-pack"]), "1"),
        goal_row(f"{label}: `{packing['peer_long']}` of the tar, window 2^27 with long matching, "
                 "1 worker", timing(long_pack), ratio(ours, long_pack["median"]), "packing",
                 ours / long_pack["median"]),
        row(f"{label}: `{tree['peer_same']}` of the tar, our window 2^{wlog}, 1 worker",
            timing(same_pack), ratio(ours, same_pack["median"])),
    ]


def beside_rows(path):
    """The packer's work beside compression, per target, median of its own runs."""
    beside = read_results(path("pack-beside.json"))
    return [goal_row(f"reference tree: the packer's work beside compression, its {os.path.getsize(path('app-linux.blob')):,}-byte "
                     f"archive made into a {target} launcher (`--blob`: stub read and checked, archive copied "
                     f"and hashed, headers written), median of {runs_of(len(beside[target]['times']))}",
                     timing(beside[target]), "", "packing-beside", beside[target]["median"])
            for target in ("linux", "windows")]


def tree_size(folder):
    """Files and bytes below a folder."""
    files = total = 0
    for where, _, names in os.walk(folder):
        for name in names:
            files += 1
            total += os.path.getsize(os.path.join(where, name))
    return files, total


def thread_counts(results, prefix):
    """The thread counts of the rows named PREFIX + ", N threads", in rising order."""
    return sorted(int(name[len(prefix) + 2:].split()[0]) for name in results
                  if name.startswith(prefix + ", "))


def threads(count):
    return f"{count} thread" if count == 1 else f"{count} threads"


def linux_floor_rows(path):
    """The plain tree written and removed by one program at 1 thread and more (bench/floor-linux.c);
    beside one thread's time, each row's share of it."""
    floor = read_results(path("times-floor-linux.json"))
    one = floor["floor-linux, 1 thread"]["median"]
    rows = []
    for count in thread_counts(floor, "floor-linux"):
        result = floor[f"floor-linux, {threads(count)}"]
        share = "" if count == 1 else f", {result['median'] / one:.2f} times the time of 1 thread"
        rows.append(row(f"floor, writing and removing the files, {threads(count)} (`floor-linux`, from "
                        f"memory{share})", timing(result)))
    return rows


def wine_parallel_rows(floor, wine_ours, empty):
    """The Windows floor with more than one thread, each plus one more empty start like the floor."""
    rows = []
    for count in thread_counts(floor, "floor-windows under Wine"):
        parallel = floor[f"floor-windows under Wine, {threads(count)}"]
        parallel_floor = parallel["median"] + empty
        rows.append(row(f"parallel floor ({threads(count)}) under Wine: the same program with {count} "
                        f"threads writing and removing the files, timed at {timing(parallel)}, plus one more "
                        "empty start", ms(parallel_floor), ratio(wine_ours, parallel_floor)))
    return rows


def frames_rows(path, peer_size, table_and_trailer):
    """Independent frames at file boundaries (bench/frames.py): size and decoding against one frame."""
    frames = read_json(path("frames.json"))
    parts = frames["parts"]
    one = parts["1"]
    rows = [section(f"**Independent frames** that begin at file boundaries: the reference tree's stream "
                    f"cut into parts of about equal bytes, each compressed alone (`zstd -19`, window "
                    f"2^{frames['window_log']}, `bench/frames.py`) and decoded side by side, one `zstd -d` "
                    "each, started together (median time)")]
    for count, part in parts.items():
        archive = part["bytes"] + table_and_trailer
        rows.append(row(f"{part['frames']} frame{'s' if part['frames'] > 1 else ''} (cut for {count}): "
                        f"{part['bytes'] / one['bytes']:.4f} times the bytes of one frame, the archive "
                        f"{archive / peer_size:.4f} times `zstd -19 --long=27`; decoding "
                        f"{part['decode'] / one['decode']:.2f} times one frame's",
                        f"{part['bytes']:,} bytes; {ms(part['decode'])}"))
    return rows


def kept_floor_rows(kept, ours, plain):
    """The limit of the check itself: the plain program with one fstatat per file before its load."""
    checked = kept["plain program, sizes checked"]
    return [row("plain program, every file's size checked first (one `fstatat` each, relative to the "
                f"folder), the limit of the check: {checked['median'] / plain:.2f} times the plain "
                "program", timing(checked), ratio(ours, checked["median"]))]


def tiny_floor_rows(tiny, ours, direct):
    """The limit of two process starts: the program run directly, behind one more start."""
    spawned = tiny["the same program behind one more process start"]
    return [row("the same program behind one more process start (`bench/spawn.c`), the limit of two "
                f"process starts: {spawned['median'] / direct:.2f} times the program run directly",
                timing(spawned), ratio(ours, spawned["median"]))]


def split_rows(path, name, label):
    """The parts of a per-run start (bench/split.py), each with its share of the traced total."""
    split = read_json(path(f"split-{name}.json"))
    if "error" in split:
        return [row(f"{label}: not split in this run (`perf trace` failed: {split['error']})", "")]
    total = split["total"]
    rows = [section(f"{label}, median of {runs_of(split['runs'])} under `perf trace` (which slows "
                    f"system calls, so the parts are shares of a traced run of {total:.1f} ms)")]
    rows += [row(f"{label}: {what}", f"{ms:.2f} ms ({100 * ms / total:.0f} %)")
             for _, what, ms in split["parts"]]
    return rows


def main():
    work, machine = sys.argv[1], sys.argv[2]
    path = lambda name: os.path.join(work, name)
    run = read_json(path("run.json"))
    packing = read_json(path("pack-info.json"))
    workers = packing["workers"]
    reference = packing["trees"]["reference"]
    wlog = reference["window_log"]
    reused = f"; reused from the run of {packing['packed']}" if run["reused"] else ""

    times = read_results(path("times.json"))
    beside = read_results(path("times-beside.json"))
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
    same_size = os.path.getsize(path(reference["peer_same_file"]))
    tar_size = os.path.getsize(path("app.tar"))
    pack_runs = len(read_results(path("pack-reference.json"))["bralix-pack"]["times"])

    instructions = read_numbers(path("instructions.txt"))[0][0]
    table_bytes, table_check_ns = read_numbers(path("table-check.txt"))[0]

    tiny = read_results(path("times-tiny.json"))
    tiny_ours = tiny["ours, tiny application"]["median"]
    tiny_direct = tiny["the same program run directly"]["median"]
    tiny_files, tiny_bytes = tree_size(path("tiny/app"))
    tiny_blob = os.path.getsize(path("app-tiny-linux"))

    scale = read_results(path("times-scale.json"))
    scale_reference = scale["ours, reference tree"]
    scale_ten = scale["ours, ten times the reference tree"]
    ref_files, ref_bytes = tree_size(path("linux/app"))
    ten_files, ten_bytes = tree_size(path("ten/app"))
    ten_memory = read_numbers(path("memory-ten.txt"))
    ten_child_kib = max(m[0] for m in ten_memory)
    ten_parent_kib = max(m[1] for m in ten_memory)
    ten_run_kib = max(r[0] for r in read_numbers(path("rss-ten.txt")))

    kept = read_results(path("times-kept.json"))
    kept_ours, kept_plain = kept["ours, kept folder"]["median"], kept["plain program"]["median"]
    first = read_results(path("times-first.json"))
    first_ours = first["ours, first run with --cache"]["median"]
    first_plain = first["ours, per-run folder"]["median"]

    ours_window = f"window 2^{wlog}"
    root = os.geteuid() == 0
    rows = [
        section(f"**Time**, median of {runs_of(runs)}, whole process to exit, folder removed"),
        row("ours: unpack, start the child, call the entry, remove the folder",
            timing(times["ours"]), "1"),
        goal_row("`tar --zstd -xf` + `rm -rf`, contents only",
                 timing(times["tar --zstd -xf + rm -rf"]), ratio(ours, peer), "time-tar",
                 ours / peer),
        row("ours, beside 100 folders of live runs, which it looks at and leaves",
            timing(beside["ours, beside 100 live runs' folders"]),
            ratio(beside["ours, beside 100 live runs' folders"]["median"], ours)),
        goal_row("floor, part 1: `zstd -d` of our compressed stream to /dev/null",
                 timing(times["floor: zstd -d to /dev/null"]),
                 ratio(ours, times["floor: zstd -d to /dev/null"]["median"]), "time-decode",
                 ours / times["floor: zstd -d to /dev/null"]["median"]),
        row("floor, part 2: `tar -xf` of the plain tree + `rm -rf`, contents only",
            timing(times["floor: tar -xf + rm -rf"])),
        goal_row("floor: sum of the two parts", ms(floor), ratio(ours, floor), "time-floor",
                 ours / floor),
        *linux_floor_rows(path),
        section("**Peak resident memory**"),
        goal_row("ours, parent (its VmHWM once unpacking is over)", mib_from_kib(parent_kib), "",
                 "memory-parent", parent_kib),
        goal_row("ours, child as it enters the application (VmHWM)", mib_from_kib(child_kib), "",
                 "memory-child", child_kib),
        row("ours, largest process of the run (`/usr/bin/time -v`)", mib_from_kib(run_kib), "1"),
        row("`tar --zstd -xf`, largest of tar and zstd (`/usr/bin/time -v`)",
            mib_from_kib(tar_kib), ratio(run_kib, tar_kib)),
        section(f"**Size**, bytes (the tree: {tar_size:,} bytes as a tar){reused}"),
        row(f"ours: the whole archive (table, stream, trailer), {ours_window}", f"{blob:,}", "1"),
        row("ours: the compressed stream alone", f"{stream:,}", ratio(blob, stream)),
        goal_row("`zstd -19 --long=27` of a tar of the tree, window 2^27 with long matching",
                 f"{peer_size:,}", ratio(blob, peer_size), "size", blob / peer_size),
        row(f"`zstd -19 --zstd=wlog={wlog}` of a tar of the tree, our window 2^{wlog}",
            f"{same_size:,}", ratio(blob, same_size)),
        *frames_rows(path, peer_size, blob - stream),
        section(f"**Packing**, median of {runs_of(pack_runs)}, {workers} cores{reused}"),
        *packing_rows(path, packing, "reference", "reference tree"),
        *packing_rows(path, packing, "large",
                      "three times as large (the reference tree, Python's and Perl's)"),
        *beside_rows(path),
        section(f"**Kept folders** (`--cache`), median of {runs_of(len(kept['ours, kept folder']['times']))}"),
        row("ours: a later run, from the kept folder in the launcher's own process",
            timing(kept["ours, kept folder"]), "1"),
        goal_row("plain program: load the main library from the kept folder, call its entry",
                 timing(kept["plain program"]), ratio(kept_ours, kept_plain), "kept-start",
                 kept_ours / kept_plain),
        *kept_floor_rows(kept, kept_ours, kept_plain),
        row("ours: the first run with `--cache` (kept folder removed before each run)",
            timing(first["ours, first run with --cache"]), "1"),
        goal_row("ours: a per-run launcher's run (the same preparation)", timing(first["ours, per-run folder"]),
                 ratio(first_ours, first_plain), "kept-first", first_ours / first_plain),
        section("**Cost of unpacking**"),
        row("ours, parent: instructions (callgrind, `--trace-children=no`)", f"{instructions:,}"),
        row(f"ours: the check of the {table_bytes:,}-byte file table (CRC-32), made by the parent and again by the child before "
            "anything is written; median of 201 timed alone", f"{table_check_ns / 1000:.1f} µs"),
        section(f"**Tiny application** ({tiny_files} files, {tiny_bytes:,} bytes; the per-run "
                f"launcher {tiny_blob:,} bytes), median of {runs_of(len(tiny['ours, tiny application']['times']))}"),
        row("ours: a per-run start of the tiny application", timing(tiny["ours, tiny application"]), "1"),
        goal_row("the same program run directly: the plain loader on an unpacked copy",
                 timing(tiny["the same program run directly"]), ratio(tiny_ours, tiny_direct), "tiny",
                 tiny_ours / tiny_direct),
        *tiny_floor_rows(tiny, tiny_ours, tiny_direct),
        *split_rows(path, "tiny", "tiny application"),
        *split_rows(path, "reference", "reference tree"),
        section(f"**Scale**: the reference tree against ten copies of it, median of "
                f"{runs_of(len(scale_reference['times']))}"),
        row(f"ours, reference tree ({ref_files:,} files, {ref_bytes:,} bytes): time",
            timing(scale_reference)),
        row(f"ours, ten times the reference tree ({ten_files:,} files, {ten_bytes:,} bytes: "
            f"{ten_files / ref_files:.1f} times the files, {ten_bytes / ref_bytes:.1f} times the "
            f"bytes): time, {scale_ten['median'] / scale_reference['median']:.1f} times the "
            "reference tree's", timing(scale_ten)),
        row("ours, ten times the reference tree: parent's peak memory (the reference tree's above), "
            f"{ten_parent_kib / parent_kib:.2f} times", mib_from_kib(ten_parent_kib)),
        row("ours, ten times the reference tree: child's peak memory at the entry, "
            f"{ten_child_kib / child_kib:.2f} times the reference tree's", mib_from_kib(ten_child_kib)),
        row("ours, ten times the reference tree: largest process (`/usr/bin/time -v`), "
            f"{ten_run_kib / run_kib:.2f} times the reference tree's", mib_from_kib(ten_run_kib)),
    ]

    if run["wine"]:
        wine = read_results(path("times-wine.json"))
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
        floor = read_results(path("times-wine-floor.json"))
        wine_ours = wine["ours under Wine"]["median"]
        wine_floor = floor["floor-windows under Wine"]["median"] + wine["an empty program under Wine"]["median"]
        rows += [
            row("floor under Wine: one program writes the same files from memory (`CreateFileW`, "
                "`WriteFile`) and removes them", timing(floor["floor-windows under Wine"])),
            goal_row("floor under Wine: that program plus one more empty start (the child)", ms(wine_floor),
                     ratio(wine_ours, wine_floor), "wine-floor", wine_ours / wine_floor),
        ]
        rows += wine_parallel_rows(floor, wine_ours, wine["an empty program under Wine"]["median"])
        rows += [
            row("ours under Wine, `--cache` launcher, later runs (Wine never lets a run trust the "
                "kept folder: they unpack beside it)", timing(floor["ours under Wine, --cache launcher, later runs"])),
            row("plain program under Wine: load the main library from the kept folder, call its entry",
                timing(floor["plain program under Wine"])),
        ]
    else:
        rows.append(section("**Windows launcher under Wine**: left out of this run "
                            "(`BENCH_SKIP_WINE=1`)"))

    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out = ["# Benchmark results", "", f"{now}; {machine}.", ""]
    if run["reused"]:
        out += [f"Reused from the run of {packing['packed']} (`BENCH_REUSE=1`): the tree, the"
                " archives and both launchers, and with them the size and packing figures. Every"
                " other figure was measured in this run.", ""]
    out += [
        "The ratio column is ours divided by the figure of that row; the goals are written the same"
        " way. \"Contents only\": tar extracts with `--no-same-owner --no-same-permissions"
        " --touch`, so that it writes what the launcher writes and nothing more (see below).",
        "",
        "| Figure | Value | Ours ÷ this | Goal | Met |",
        "|---|---:|---:|---|---|",
    ]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    out += ["", NOTES.strip().format(user=ROOT_NOTE if root else USER_NOTE), "",
            "The goals, and where each comes from (all were set for the project together with this"
            " benchmark):", ""]
    out += [f"- {what}, {shown}: {source}" for _, shown, what, source in GOALS.values()]
    out += [""]
    print("\n".join(out))


NOTES = """
How each figure is taken (`bench/run`):

- The tree is the reference application tree (`bench/make-corpus.sh`) with a small entry library of
  ours (`bench/entry.c`) in front as the main library; it returns 0 at once, so the time is the
  launcher's.
- Times: hyperfine, warm page cache, every command run through the same shell (hyperfine subtracts
  the shell's own start-up), every command unpacking into the same folder on the same file system
  and leaving it empty.
- The work each unpacker does: the launcher creates each folder and file (mode 0700) and writes
  its contents, and sets no owner, mode or time.
  {user}
  The rows marked "contents only" turn that off with
  `--no-same-owner --no-same-permissions --touch` (checked with strace: tar then makes no
  `fchown`, `fchmod` or `utimensat` call), and the goals are taken against them. The run of
  2026-12-16 23:41 UTC in git history shows tar's defaults beside them (about 8 ms more for the
  peer, 2 ms for the floor).
- Parent and child memory: the entry library, when `BRALIX_BENCH_MEMORY` names a file, reads its
  own `VmHWM` from /proc/self/status before doing anything else, and its parent's (the process
  named by `BRALIX_ONEFILE_PARENT`), which has finished unpacking and closed its decoder by then;
  the largest of three runs of this bench run is shown. The timed runs leave the variable unset.
  `/usr/bin/time -v` gives the largest process of the whole run as a cross-check. Under Wine the
  entry asks `GetProcessMemoryInfo` instead, and an empty program (`bench/empty.c`) shows what Wine
  itself takes.
- Sizes: our archive as `bralix-pack --write-blob` writes it, against zstd of `tar --sort=name` of
  the same tree: once with `--long=27` (window 2^27 and long-distance matching), once at the window
  that our packer chose (read from our stream's frame header).
- Packing: the packer runs one zstd worker per core it may use; the zstd rows run one (`-T1`).
  Each is timed on the reference tree and on a tree three times its size
  (`bench/make-large-tree.sh`): the reference tree as it stands, and beside it Python's tree
  (libpython3.11, its extension modules, its standard library) and Perl's (libperl, its XS
  modules, its core modules), of the same make-up as the reference tree (a main library, shared
  libraries up to half of the bytes, then scripts) and together twice its bytes (Python's
  standard library falls a little short of its share; Perl's tree makes up the rest). Three
  copies of the reference tree would not do: `--long=27` finds the second and third copy whole in
  its 128 MiB window (three copies took it 1.6 times as long as one, for 0.6 % more bytes), which
  no real application offers, and our 8 MiB window, which the decoder's memory goal sets, cannot.
  The large tree is packed only: the unpacking rows and the size goal are the reference tree's.
- Kept folders: a launcher packed with `--cache` (spec below the temporary folder); after one first
  run, later runs load from the kept folder in the launcher's own process, which first checks that
  every file of the archive is there with its size (one `fstatat` per file, relative to its folder,
  which stays open while the files of the folders below it are looked at). The plain program
  (`bench/plain.c`) only loads the same library from that folder and calls its entry; given the
  folder's files with their sizes, it first checks each with one `fstatat` relative to the folder,
  which is what the launcher's check cannot do without (the limit of that check). The first run
  is timed with the kept folder removed before each run, beside the per-run launcher.
- Independent frames (`bench/frames.py`): the decoded stream of the reference tree is cut at the
  file boundaries nearest to each half, quarter and eighth of its bytes, and each part compressed
  alone (all at once, one worker each); the parts are decoded at once by one `zstd -d` each. The
  launcher keeps one frame. Two frames would stay within the size goal, but their gain is in
  decoding alone, and files are written in table order: the second frame's bytes could run ahead
  only into memory (half the tree, against the 12 MiB goal) or to a second writer out of table
  order (which breaks the rule that a later entry of a repeated name wins, and the order in which
  folders are made). On 2 cores a run is bound by writing, not decoding (the floor rows above: the
  files written and removed take longer than decoding them). Four frames or more break the size
  goal.
- Tiny application: the entry library and six of the reference tree's scripts, through a per-run
  launcher, against the same program run directly (`bench/plain.c` on an unpacked copy), and the
  same program behind one more process start (`bench/spawn.c`: `posix_spawn`, wait), the limit of a
  run made of two process starts; all interleaved in one hyperfine run. The machine's load moves
  them all; the ratios are the figures to read.
- The split (`bench/split.py`): `perf trace` records, for each run, the parent's and the child's
  system calls, and the marks between the parts are the parent's first call, its first `readlink`
  (the launcher's own code begins with its own path), its `mkdir` of the folder, the `clone3` that
  starts the child, the child's first `readlink`, the child's last `openat` (the main library) and
  its `exit_group`, and the parent's `exit_group`. Tracing slows every system call, so the parts
  are shown as shares of a traced run; the exec of the parent itself comes before its first call and
  is not counted.
- Scale: ten copies of the reference tree side by side with the entry library in front, packed as
  one application, against the reference tree: time (5 runs each) and peak memory (the largest of
  two runs; the entry library reports as above).
- Windows floor (`bench/floor-windows.c`): one program reads the plain tree into memory in one read,
  makes its folders, writes every file with `CreateFileW`/`WriteFile` and removes them; one more
  empty start stands for the child. The parallel floor is the same program with several threads,
  each taking whole files in turn, for writing and again for removing (the folders are made before
  and removed after, by one).
- Linux floor by threads (`bench/floor-linux.c`): the same work on the same plain tree (the
  Windows tree, whose entry library differs from the Linux one alone), with `openat`/`write`/`close`
  relative to the open unpack folder, at 1 thread, 2 and 4 where the cores allow, and one per core.
- Instructions: callgrind on the parent alone. valgrind (3.19) knows no `pidfd_open`, so under it
  the parent stops with its launch error right after unpacking: the count covers start-up and
  unpacking, not the child or the removal.
- Every run writes its figure files anew; with `BENCH_REUSE=1` only the tree, the archives and the
  launchers (and so the size and packing figures) are those of an earlier run, which the table
  then names.
"""

ROOT_NOTE = """`tar` runs as the user who started the bench, root in this run: with its defaults
  it then also gives every entry the archive's owner, mode and modification time (an owner, a
  mode and a time call per entry)."""
USER_NOTE = """`tar` runs as the user who started the bench, not root in this run: with its
  defaults it then also gives every entry the archive's mode (less the umask) and modification
  time (a mode and a time call per entry)."""

if __name__ == "__main__":
    main()
