"""The launcher's failure messages end to end, with crafted archives linked by `bralix-pack --blob`:
each message exactly, on its stream, with its status, on both targets."""

import errno
import os
import re
import resource
import shutil

import pytest

import blobs
from conftest import (EXE_SUFFIX, LIBRARY_SUFFIX, LOCK_FILE, TARGETS, cases_for, native_path, onefile_entries,
                      pack_archive, run_in_namespace)

HEADER = ("out", "Error, couldn't find attached data header.\n")
DECODE = ("out", "Error, couldn't decode attached data.\n")


def corrupt_checksum(frame):
    """The frame with its content checksum (its last four bytes) changed."""
    return frame[:-4] + bytes(b ^ 0xFF for b in frame[-4:])


def main_record(main, size, flags=blobs.FILE_ENTRY_LAST, **kwargs):
    return blobs.record(main, size, flags, **kwargs)


# Each case: (id, archive maker taking (main name, main bytes), expected (stream, text)).
CASES = [
    ("too short for a header", lambda m, d: b"abc", HEADER),
    ("table past the end", lambda m, d: blobs.blob(main_record(m, len(d)), blobs.zstd(d),
                                                   header_size=10_000, tail=False), HEADER),
    ("payload past the end", lambda m, d: blobs.blob(main_record(m, len(d)), blobs.zstd(d),
                                                     payload_size=10_000_000, tail=False), HEADER),
    ("unknown flag", lambda m, d: blobs.blob(main_record(m, len(d), flags=8), blobs.zstd(d)), HEADER),
    ("empty name", lambda m, d: blobs.blob(blobs.record(b"\0\0", len(d), blobs.FILE_ENTRY_LAST),
                                           blobs.zstd(d)), HEADER),
    ("name past the table", lambda m, d: blobs.blob(main_record(m, len(d))[:-2], blobs.zstd(d)), HEADER),
    # The parent cannot extract an entry with a second name.
    ("second name", lambda m, d: blobs.blob(
        main_record(m, len(d), flags=blobs.FILE_ENTRY_LAST | blobs.FILE_ENTRY_SECOND_NAME, second_name="x"),
        blobs.zstd(d)), HEADER),
    # Found after the first file has been written: the table runs out before its last entry.
    ("no last entry", lambda m, d: blobs.blob(main_record(m, len(d), flags=0), blobs.zstd(d)), HEADER),
    ("table longer than its last entry", lambda m, d: blobs.blob(
        main_record(m, len(d)) + blobs.record("more", 0), blobs.zstd(d)), HEADER),
    ("checksum wrong", lambda m, d: blobs.blob(main_record(m, len(d)), corrupt_checksum(blobs.zstd(d, "--check"))),
     DECODE),
    ("stream cut short", lambda m, d: blobs.blob(main_record(m, len(d)), blobs.zstd(d)[:-20]), DECODE),
    ("stream shorter than the files", lambda m, d: blobs.blob(main_record(m, len(d) + 100), blobs.zstd(d)),
     DECODE),
]


@pytest.mark.parametrize("make,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_archive_fault(e2e, target, temp, tmp_path, make, expected):
    main = f"app{LIBRARY_SUFFIX[target]}"
    exe = pack_archive(e2e, target, tmp_path, make(main, e2e.library(target, "probe").read_bytes()))
    result = e2e.run(target, exe, ["x"], temp=temp)
    stream, text = expected
    assert result.status == 2, result
    assert (result.out, result.err) == ((text, "") if stream == "out" else ("", text)), result
    if target == "windows":
        assert (result.stdout if stream == "out" else result.stderr).endswith("\r\n")
    assert result.reports() == []


@pytest.mark.parametrize("folder_name", ["sub", "süb ünïcode"], ids=["ascii", "not ascii"])
def test_file_that_cannot_be_created(e2e, target, temp, tmp_path, folder_name):
    """A file of the archive stands where a later name needs a folder: that name cannot be created.
    The message carries the whole path, its non-ASCII characters included."""
    main = f"app{LIBRARY_SUFFIX[target]}"
    files = [(main, e2e.library(target, "probe").read_bytes()), (folder_name, b"a file"),
             (folder_name + "\\file.txt", b"data")]
    exe = pack_archive(e2e, target, tmp_path, blobs.archive(files))
    result = e2e.run(target, exe, [], temp=temp)
    assert result.status == 2, result
    assert result.out == ""
    separator = "/" if target == "linux" else "\\"
    folder = re.escape(native_path(target, temp) + separator) + r"onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}"
    # Windows renders what its stream cannot carry in a form of its own; the rest must be there.
    exact = target == "linux" or folder_name.isascii()
    shown = re.escape(separator + folder_name + separator + "file.txt") if exact else r"\\.+\\file\.txt"
    assert re.fullmatch(r"Error, failed to open '" + folder + shown + r"' for writing\.\n", result.err), result


def test_crafted_archive_that_is_sound_runs(e2e, target, temp, tmp_path):
    main = f"app{LIBRARY_SUFFIX[target]}"
    files = [(main, e2e.library(target, "probe").read_bytes()), ("data\\deep\\x.txt", b"hello"), ("y.txt", b"")]
    exe = pack_archive(e2e, target, tmp_path, blobs.archive(files))
    result = e2e.run(target, exe, ["x"], temp=temp)
    assert result.status == 0, result
    separator = "/" if target == "linux" else "\\"
    assert sorted(result.report()["run_files"]) == sorted([LOCK_FILE, main, f"data{separator}deep{separator}x.txt", "y.txt"])
    assert onefile_entries(temp) == []


# ---- messages of the launcher's own, each naming its real cause ------------------------------------------

NO_OWN_PATH = ("Error, couldn't read the path of the running executable "
               f"([Error {errno.ENOENT}] {os.strerror(errno.ENOENT)})\n")
NESTED = "Error, couldn't launch child: 16 launchers are nested already (BRALIX_ONEFILE_DEPTH).\n"
TOO_LARGE = ("Error, couldn't launch child: its arguments and environment are larger than the system passes to a "
             "program.\n")


def without_proc(e2e, target, temp, tmp_path):
    return run_in_namespace(e2e, target, e2e.probe_exe(target), temp, "mount -t tmpfs tmpfs /proc", tmp_path)


def nested_too_deep(e2e, target, temp, tmp_path):
    return e2e.run(target, e2e.probe_exe(target), [], env={"BRALIX_ONEFILE_DEPTH": "16"}, temp=temp)


def exec_size(path, args, env):
    """What execve takes for a program: its path, arguments and variables with a NUL each, and a pointer
    for each argument and variable."""
    strings = len(os.fsencode(path)) + 1 + sum(len(os.fsencode(a)) + 1 for a in args)
    strings += sum(len(os.fsencode(k)) + len(os.fsencode(v)) + 2 for k, v in env.items())
    return strings + (len(args) + len(env)) * 8


def exec_limit():
    soft = resource.getrlimit(resource.RLIMIT_STACK)[0]
    limit = 6 * 1024 * 1024 if soft == resource.RLIM_INFINITY else min(6 * 1024 * 1024, soft // 4)
    return max(limit, 128 * 1024)


def arguments_that_only_the_parent_can_take(e2e, target, temp, tmp_path):
    """The parent, started by a short relative name, gets arguments that leave it 600 bytes of room; its
    child gets the launcher's full path (about 1,200 bytes longer) and the launcher's variables too."""
    folder = tmp_path.joinpath(*["d" * 200] * 6)
    folder.mkdir(parents=True)
    exe = folder / f"p{EXE_SUFFIX[target]}"
    shutil.copyfile(e2e.probe_exe(target), exe)
    exe.chmod(0o755)
    env = e2e.environment(target, None, temp)
    room = exec_limit() - exec_size("./p", ["./p"], env) - 600
    args = []
    while room > 0:
        size = min(100_000, room - 9)
        args.append("a" * max(size, 0))
        room -= size + 9
    assert exec_limit() - exec_size("./p", ["./p", *args], env) >= 0
    return e2e.run(target, "./p", args, cwd=folder, temp=temp)


# (id, run(e2e, target, temp, tmp_path) -> Result, expected (status, stdout, stderr), targets). A
# missing /proc and the size of what execve takes are Linux's; the depth limit holds on both.
MESSAGES = [
    ("no-proc", without_proc, (2, "", NO_OWN_PATH), ["linux"]),
    ("nested-too-deep", nested_too_deep, (2, "", NESTED), TARGETS),
    ("arguments-the-child-could-not-take", arguments_that_only_the_parent_can_take, (2, "", TOO_LARGE), ["linux"]),
]


@pytest.mark.parametrize("target, case", cases_for(MESSAGES))
def test_message_names_its_cause_and_nothing_is_made(e2e, target, temp, tmp_path, case):
    _, run, expected, _ = case
    result = run(e2e, target, temp, tmp_path)
    assert (result.status, result.out, result.err) == expected, result
    assert result.reports() == []
    assert list(temp.iterdir()) == []
