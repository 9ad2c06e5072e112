"""Writes the seed corpora of the fuzz targets (run once; the seeds are committed).

    python3 tests/fuzz/make_seeds.py
"""

import hashlib
import random
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
import blobs  # noqa: E402

LAST = blobs.FILE_ENTRY_LAST


def table_seeds():
    one = blobs.record("main.dll", 3, LAST)
    two = blobs.record("main.dll", 3) + blobs.record("lib\\data.txt", 2, LAST)
    payload = blobs.zstd(b"abcde")
    return {
        "empty": blobs.blob(),
        "one-entry": blobs.blob(one, payload),
        "two-entries": blobs.blob(two, payload),
        "second-name": blobs.blob(blobs.record("a", 1, 7, "b"), payload),
        "longest-name": blobs.blob(blobs.record("n" * 4095, 1, LAST)),
        "last-in-middle": blobs.blob(blobs.record("a", 1, LAST) + blobs.record("b", 1, LAST)),
        "no-last": blobs.blob(blobs.record("a", 1) + blobs.record("b", 1)),
        "header-too-big": blobs.blob(one, header_size=blobs.MAX_HEADER_SIZE + 1),
    }


def requests(*sizes):
    return bytes([len(sizes) - 1]) + b"".join(struct.pack("<H", size - 1) for size in sizes)


def raw_frame_with_window_log(window_log, content):
    """A frame whose header declares the window and no content size, with one raw last block."""
    descriptor = (window_log - 10) << 3
    return (struct.pack("<IBB", 0xFD2FB528, 0, descriptor) + struct.pack("<I", len(content) << 3 | 1)[:3]
            + content)


def stream_seeds():
    rng = random.Random(7)
    text = b"".join(b"line %d of a script library\n" % rng.randrange(1000) for _ in range(8000))
    frame = blobs.zstd(text, "-3")
    checked = bytearray(frame)
    checked[-1] ^= 0xFF  # the content checksum
    return {
        "one-frame": requests(32768, 1, 4096) + frame,
        "frames-and-skippable": requests(60000, 9000) + blobs.zstd(text[:5000]) + blobs.skippable(b"pad", 3)
        + blobs.zstd(text[5000:9000], "--no-check"),
        "no-content-size": requests(65536, 65536) + blobs.zstd(text, "--no-content-size"),
        "cut-inside-frame": requests(32768) + frame[:len(frame) // 2],
        "bad-checksum": requests(65536) + bytes(checked),
        "window-2-28": requests(5) + raw_frame_with_window_log(28, b"hello"),
        "window-2-27": requests(5) + raw_frame_with_window_log(27, b"hello"),
        "empty": requests(1),
    }


LOCATOR_MAGIC = b"\x89bralix-archive\x1a"
LOCATOR_SIZE = 16 + 8 * 9


def launcher(archive, head=b"\x7fELF", texts=("{TEMP}/x_{PID}", "", "app", "1.0", "0123456789abcdef"), keeps=0):
    """A launcher's bytes as the packer's stub lays them out: archive, texts, flag, then the locator."""
    out = bytearray(head.ljust(16, b"\0"))
    archive_at = len(out)
    out += archive
    out += bytes(-len(out) % 8) + struct.pack("<Q", len(archive))
    offsets = []
    for text in texts:
        out += bytes(len(out) % 2)
        offsets.append(len(out))
        out += (text + "\0").encode("utf-16-le")
    keeps_at = len(out)
    out += bytes([keeps]) + bytes(-(len(out) + 1) % 8)
    at = len(out)
    relative = [archive_at - at, len(archive)] + [o - at for o in offsets] + [keeps_at - at]
    out += LOCATOR_MAGIC + struct.pack("<Q", LOCATOR_SIZE) + b"".join(struct.pack("<q", r) if i != 1 else
                                                                       struct.pack("<Q", r)
                                                                       for i, r in enumerate(relative))
    return bytes(out + b"\x90" * 64)


def inspect_seeds():
    two = blobs.record("main.dll", 3) + blobs.record("lib\\data.txt", 2, LAST)
    archive = blobs.blob(two, blobs.zstd(b"abcde"))
    return {
        "archive": archive,
        "elf-launcher": launcher(archive),
        "pe-launcher-kept-folder": launcher(archive, b"MZ", keeps=1),
        "launcher-in-launcher": launcher(blobs.blob(blobs.record("inner", 300, LAST), launcher(archive))),
        "cut-locator": launcher(archive)[:-70],
    }


def binary_read_seeds():
    """Small libraries of both formats, built with the toolchains the tests use: a shared object that
    exports the entry and needs a library, and a DLL that exports it at ordinal 1 and imports one (also
    tests/cases/entry.dll)."""
    import subprocess
    import tempfile
    source = ("#ifdef _WIN32\n__declspec(dllimport) unsigned long __stdcall GetTickCount(void);\n#else\n"
              "unsigned long GetTickCount(void);\n#endif\n"
              "int bralix_onefile_entry(int a, const void* b, const void* c) { return a + (b == c) + GetTickCount(); }\n")
    seeds = {}
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        (folder / "entry.c").write_text(source)
        (folder / "entry.def").write_text("EXPORTS\n    bralix_onefile_entry @1\n")
        subprocess.run(["gcc", "-shared", "-fPIC", "-nostdlib", "-s", "-Wl,-z,max-page-size=16",
                        "-Wl,-z,noseparate-code", "-Wl,-rpath,$ORIGIN/lib", "-o", "elf", "entry.c", "-Wl,--no-as-needed", "-lc"],
                       cwd=folder, check=True)
        subprocess.run(["x86_64-w64-mingw32-gcc", "-shared", "-nostdlib", "-s", "-o", "pe.dll", "entry.c", "entry.def",
                        "-lkernel32"], cwd=folder, check=True)
        seeds["elf"] = (folder / "elf").read_bytes()
        seeds["pe"] = (folder / "pe.dll").read_bytes()
    # The unit tests damage the same DLL.
    (HERE.parent / "cases" / "entry.dll").write_bytes(seeds["pe"])
    return seeds


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    write("table", table_seeds())
    write("stream", stream_seeds())
    write("inspect", inspect_seeds())
    write("binary_read", binary_read_seeds())
