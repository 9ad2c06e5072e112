"""Crafted archives linked with `bralix-pack --blob` and run on both targets: the header and file-table
rules, the end of the table, and the faults of the compressed stream. Each case says what the user
sees (status, the one line on standard output); a fault leaves nothing behind, whatever was written
before it."""

import struct
import zlib

import pytest

import blobs
from conftest import (DECODE_MESSAGE, EXE_SUFFIX, HEADER_MESSAGE, files_of, fnv1a, keeper_library, main_name, noise,
                      pack_archive, spec_in_temp)


MAIN = b"the main library, never loaded in these cases"
A = b"alpha\n"
# Three blocks of incompressible data: 131,072 + 131,072 + 37,856 bytes.
B = noise(300_000, 11)
C = b"gamma"
LAST = blobs.FILE_ENTRY_LAST
SECOND = blobs.FILE_ENTRY_SECOND_NAME


def table(*entries):
    """Records for (name, data, flags[, second name]) entries."""
    return b"".join(blobs.record(e[0], len(e[1]), *e[2:]) for e in entries)


def contents(*entries):
    return b"".join(e[1] for e in entries)


def frames(*parts, options=()):
    """One zstd frame per part, with a content checksum unless options say otherwise."""
    return b"".join(blobs.zstd(part, *options) for part in parts)


def corrupt_checksum(frame):
    return frame[:-1] + bytes([frame[-1] ^ 0xFF])


def unsized(data, window_log):
    """A frame written as a stream (no content size), so that its header declares the whole window."""
    return blobs.zstd(data, f"--long={window_log}", "--no-content-size")


def flipped(table_bytes, old, new):
    """The table with one byte changed; the case keeps the check of the table as it was."""
    changed = table_bytes.replace(old, new, 1)
    assert len(changed) == len(table_bytes) and changed != table_bytes
    return changed


def pack(e2e, target, folder, table_bytes, payload, after=b"", **options):
    """A launcher around an archive of these parts; `after` follows the archive's own end."""
    data = blobs.blob(table_bytes, payload, **options) + after
    return pack_archive(e2e, target, folder, data, spec=spec_in_temp(target, "r"))


# (id, table, payload, blob options, expected stdout). Every case ends with status 2, nothing on
# standard error and nothing left in the temporary folder.
MAIN_ENTRY = ("main.lib", MAIN, 0)
ONE = table(("main.lib", MAIN, LAST))
TWO = table(MAIN_ENTRY, ("a.txt", A, LAST))
FAULTS = [
    # A changed byte that every other rule accepts: the file would be written under another name or
    # with another size.
    ("name-byte-flipped", flipped(TWO, "a.txt".encode("utf-16-le"), "b.txt".encode("utf-16-le")), frames(MAIN, A),
     {"check": blobs.table_check(TWO)}, HEADER_MESSAGE),
    ("size-byte-flipped", flipped(TWO, struct.pack("<Q", len(A)), struct.pack("<Q", len(A) - 1)), frames(MAIN, A),
     {"check": blobs.table_check(TWO)}, HEADER_MESSAGE),
    ("check-flipped", TWO, frames(MAIN, A), {"check": blobs.table_check(TWO) ^ 0x100}, HEADER_MESSAGE),
    ("header-size-past-the-blob", ONE, frames(MAIN), {"header_size": len(ONE) + len(frames(MAIN)) + 10 + 1},
     HEADER_MESSAGE),
    ("payload-size-one-past-the-blob", ONE, frames(MAIN), {"payload_size": len(frames(MAIN)) + 1, "tail": False},
     HEADER_MESSAGE),
    ("twelve-bytes-left-at-the-first-record", struct.pack("<IQ", LAST, 0), b"", {}, HEADER_MESSAGE),
    ("twelve-bytes-left-after-a-record", table(MAIN_ENTRY) + struct.pack("<IQ", LAST, 0), frames(MAIN), {},
     HEADER_MESSAGE),
    # Accepted by the record rules, but no per-run folder leaves room for it.
    ("name-of-4095-units", table(MAIN_ENTRY, ("n" * 4095, A, LAST)), frames(MAIN, A), {}, HEADER_MESSAGE),
    ("name-of-4096-units", table(MAIN_ENTRY) + blobs.record("n" * 4096, len(A), LAST), frames(MAIN, A), {},
     HEADER_MESSAGE),
    ("empty-first-name", blobs.record("", 1, LAST), frames(A), {}, HEADER_MESSAGE),
    ("empty-later-name", table(MAIN_ENTRY) + blobs.record("", len(A), LAST), frames(MAIN, A), {},
     HEADER_MESSAGE),
    ("flags-8", table(MAIN_ENTRY, ("a.txt", A, 8), ("c.txt", C, LAST)), frames(MAIN, A, C), {},
     HEADER_MESSAGE),
    ("flags-7", table(MAIN_ENTRY, ("a.txt", A, 7, "other name")), frames(MAIN, A), {},
     HEADER_MESSAGE),
    ("second-name-entry-in-the-middle",
     table(MAIN_ENTRY, ("a.txt", A, 0), ("sub\\b.bin", B, SECOND, "b2"), ("c.txt", C, LAST)),
     frames(MAIN, A, B, C), {}, HEADER_MESSAGE),
    ("empty-second-name", table(MAIN_ENTRY, ("a.txt", A, LAST | SECOND, "")), frames(MAIN, A), {},
     HEADER_MESSAGE),
    ("second-name-past-the-table", table(MAIN_ENTRY) + blobs.record("a.txt", len(A), LAST | SECOND, b"b\0"),
     frames(MAIN, A), {}, HEADER_MESSAGE),
    ("last-in-the-middle", table(MAIN_ENTRY, ("a.txt", A, LAST), ("c.txt", C, LAST)), frames(MAIN, A, C), {},
     HEADER_MESSAGE),
    ("last-missing", table(MAIN_ENTRY, ("a.txt", A, 0), ("sub\\b.bin", B, 0)), frames(MAIN, A, B), {},
     HEADER_MESSAGE),
    # The stream: every fault is the decode message, even after some files were written.
    ("payload-size-0", table(MAIN_ENTRY, ("a.txt", A, LAST)), b"", {}, DECODE_MESSAGE),
    ("stream-cut-inside-a-frame", table(MAIN_ENTRY, ("sub\\b.bin", B, LAST)), frames(MAIN) + frames(B)[:-2000],
     {}, DECODE_MESSAGE),
    ("corrupted-checksum", table(MAIN_ENTRY, ("sub\\b.bin", B, 0), ("c.txt", C, LAST)),
     frames(MAIN) + corrupt_checksum(frames(B)) + frames(C), {}, DECODE_MESSAGE),
    ("window-of-2-to-the-28", table(MAIN_ENTRY, ("a.txt", A, LAST)), unsized(MAIN + A, 28), {}, DECODE_MESSAGE),
    ("not-a-zstd-frame", table(MAIN_ENTRY, ("a.txt", A, LAST)), bytes(64), {}, DECODE_MESSAGE),
]


@pytest.mark.parametrize("case", FAULTS, ids=[c[0] for c in FAULTS])
def test_fault(e2e, target, temp, tmp_path, case):
    _, table_bytes, payload, options, message = case
    exe = pack(e2e, target, tmp_path, table_bytes, payload, **options)
    result = e2e.run(target, exe, temp=temp)
    assert (result.status, result.out, result.err) == (2, message, ""), result
    assert list(temp.iterdir()) == []


def test_empty_archive_leaves_nothing(e2e, target, temp, tmp_path):
    # Twenty zero bytes, both sizes and the check 0: the parent extracts nothing and makes no folder; its child finds no
    # entry to run and ends with the header message, whose status the parent hands on.
    exe = pack_archive(e2e, target, tmp_path, bytes(blobs.HEADER_SIZE), spec=spec_in_temp(target, "r"))
    result = e2e.run(target, exe, temp=temp)
    assert (result.status, result.out, result.err) == (2, HEADER_MESSAGE, ""), result
    assert list(temp.iterdir()) == []


def keeper(target, flags=0):
    return (main_name(target), keeper_library(target).read_bytes(), flags)


# Archives that are unusual but sound: the application runs and finds every file as written.
# (id, entries for a target, payload of those entries, blob options)
ACCEPTED = [
    ("flags-bit-0", lambda t: [keeper(t, 1), ("a.txt", A, 1), ("c.txt", C, 5)], lambda es: frames(contents(*es)),
     {}),
    ("payload-size-at-the-bound", lambda t: [keeper(t), ("a.txt", A, LAST)], lambda es: frames(contents(*es)),
     {"tail": False}),
    ("bytes-after-the-stream", lambda t: [keeper(t), ("a.txt", A, LAST)], lambda es: frames(contents(*es)),
     {"after": noise(1000, 12)}),
    ("frames-and-skippable-frames",
     lambda t: [keeper(t), ("a.txt", A, 0), ("sub\\b.bin", B, 0), ("c.txt", C, LAST)],
     lambda es: blobs.skippable(b"meta") + frames(es[0][1]) + blobs.skippable() +
     frames(A + B[:1000], options=["--no-check"]) + blobs.skippable(noise(300, 13), 15) + frames(B[1000:] + C),
     {}),
    ("surplus-decoded-data", lambda t: [keeper(t), ("a.txt", A, LAST)],
     lambda es: frames(contents(*es) + noise(200_000, 14)), {}),
    ("window-of-2-to-the-27", lambda t: [keeper(t), ("sub\\b.bin", B, LAST)],
     lambda es: unsized(contents(*es), 27), {}),
]


@pytest.mark.parametrize("case", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_accepted(e2e, target, temp, tmp_path, case):
    _, make_entries, make_payload, options = case
    entries = make_entries(target)
    exe = pack(e2e, target, tmp_path, table(*entries), make_payload(entries), **options)
    result = e2e.run(target, exe, temp=temp)
    assert result.status == 0 and result.err == "", result
    expected = {name.replace("\\", "/"): (len(data), fnv1a(data)) for name, data, *_ in entries}
    assert files_of(result.reports()[0]) == expected
    assert list(temp.iterdir()) == []


def zero_padded_check(first, size):
    """The check of a table of `size` bytes: `first`, then zero bytes."""
    check = zlib.crc32(first)
    left = size - len(first)
    zeros = bytes(1 << 20)
    while left > 0:
        check = zlib.crc32(zeros[:min(left, len(zeros))], check)
        left -= len(zeros)
    return check


@pytest.mark.parametrize("over", [0, 1], ids=["at-the-limit", "one-past"])
def test_header_size_limit(e2e, target, temp, tmp_path, over):
    # The blob is long enough for either size, so only the limit decides: at the limit the first
    # record is read and its file written before the end check fails on the padding after it (and
    # then removed); one past, nothing is read at all.
    header_size = blobs.MAX_HEADER_SIZE + over
    first = table(("main.lib", MAIN, LAST))
    payload = frames(MAIN)
    archive = tmp_path / "archive.bin"
    with open(archive, "wb") as out:
        out.write(struct.pack("<QQI", header_size, len(payload), zero_padded_check(first, header_size)) + first)
        out.seek(blobs.HEADER_SIZE + header_size)  # zero padding, sparse on disk
        out.write(payload + b"\0\0" + struct.pack("<Q", blobs.HEADER_SIZE + 2 + header_size + len(payload)))
    exe = tmp_path / f"large{EXE_SUFFIX[target]}"
    try:
        e2e.pack_blob(target, archive, exe, spec=spec_in_temp(target, "r"))
        archive.unlink()
        result = e2e.run(target, exe, temp=temp, timeout=300)
    finally:
        archive.unlink(missing_ok=True)
        exe.unlink(missing_ok=True)
    assert (result.status, result.out, result.err) == (2, HEADER_MESSAGE, ""), result
    assert list(temp.iterdir()) == []
