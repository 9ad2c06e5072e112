#!/usr/bin/env python3
"""Independent frames that begin at file boundaries: what they would cost in size and gain in decoding.

Usage: frames.py ARCHIVE WINDOW_LOG WORK RUNS OUT.json

Reads the archive's table and its decoded stream, cuts the stream at the file boundaries nearest to
each k-th of its bytes for k = 1, 2, 4 and 8, compresses each part on its own as one frame (zstd -19
at the archive's window, one worker per part, the parts side by side), and times decoding the k parts
side by side, one zstd each, with hyperfine. k = 1 is the same one frame the packer writes, made by
the same zstd, so that every k is held against it.
"""
import json
import os
import struct
import subprocess
import sys

HEADER_SIZE = 20
RECORD_FIXED_SIZE = 12
FILE_ENTRY_SECOND_NAME = 2
FILE_ENTRY_LAST = 4
PARTS = (1, 2, 4, 8)


def file_sizes(archive):
    """The decoded sizes of the files in table order, and the compressed stream."""
    table_size, payload_size = struct.unpack_from("<QQ", archive, 0)
    table = archive[HEADER_SIZE:HEADER_SIZE + table_size]
    sizes, at = [], 0
    while at < len(table):
        flags, size = struct.unpack_from("<IQ", table, at)
        at += RECORD_FIXED_SIZE
        for _ in range(2 if flags & FILE_ENTRY_SECOND_NAME else 1):
            while table[at:at + 2] != b"\0\0":
                at += 2
            at += 2
        sizes.append(size)
        if flags & FILE_ENTRY_LAST:
            break
    stream = archive[HEADER_SIZE + table_size:HEADER_SIZE + table_size + payload_size]
    return sizes, stream


def cuts(sizes, parts):
    """Offsets in the decoded stream where each part begins: the file boundary nearest to each share."""
    total = sum(sizes)
    boundaries, offset = [], 0
    for size in sizes:
        boundaries.append(offset)
        offset += size
    chosen = [0]
    for k in range(1, parts):
        target = total * k // parts
        best = min(boundaries, key=lambda b: abs(b - target))
        if best > chosen[-1]:
            chosen.append(best)
    return chosen + [total]


def main():
    archive_path, window_log, work, runs, out = sys.argv[1:]
    sizes, stream = file_sizes(open(archive_path, "rb").read())
    decoded = subprocess.run(["zstd", "-d", "-q", "-c"], input=stream, capture_output=True,
                             check=True).stdout
    folder = os.path.join(work, "frames")
    os.makedirs(folder, exist_ok=True)
    results, commands = {}, []
    for parts in PARTS:
        offsets = cuts(sizes, parts)
        names = []
        for i in range(len(offsets) - 1):
            name = os.path.join(folder, f"{parts}-{i}")
            open(name, "wb").write(decoded[offsets[i]:offsets[i + 1]])
            names.append(name)
        squeezers = [subprocess.Popen(["zstd", "-19", "-T1", "-q", "-f", f"--zstd=wlog={window_log}",
                                       name, "-o", name + ".zst"]) for name in names]
        if any(s.wait() != 0 for s in squeezers):
            sys.exit("frames: zstd failed")
        for name in names:
            os.remove(name)
        results[parts] = {"frames": len(names),
                          "bytes": sum(os.path.getsize(name + ".zst") for name in names)}
        decode = " & ".join(f"zstd -d -q -c {name}.zst >/dev/null" for name in names) + " & wait"
        commands += ["-n", f"{parts}", f"sh -c '{decode}'"]
    timing = os.path.join(folder, "times.json")
    subprocess.run(["hyperfine", "-N", "--style", "none", "-w", "3", "-r", runs, "--export-json", timing,
                    *commands], check=True, stdout=sys.stderr)
    for result in json.load(open(timing))["results"]:
        results[int(result["command"])]["decode"] = result["median"]
    json.dump({"window_log": int(window_log), "parts": results}, open(out, "w"), indent=1)


if __name__ == "__main__":
    main()
