"""bralix-pack end to end: its checks, the archive it writes, the executables it links."""

import functools
import os
import pty
import random
import re
import shutil
import socket
import stat
import struct
import subprocess
from pathlib import Path

import pytest

import blobs
from conftest import (DEFAULT_SPEC, EXE_SUFFIX, LOCK_FILE, build_library, cases_for, join, native_path, pack_archive,
                      packer)

SUPPORTED_OS = ["e2011457-1546-43c5-a5fe-008deee3d3f0", "35138b9a-5d96-4fbd-8e2d-a2440225f93a",
                "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38", "1f676c76-80e1-4239-95bb-83d0f6d0da78",
                "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"]


@pytest.fixture(scope="session")
def pack():
    tool = packer()

    def run(*args, env=None, cwd=None):
        # Time stamps only when a test asks for them.
        full_env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        full_env.update(env or {})
        # A packer that blocked on a FIFO would hold the suite for good; the bound is no timing check.
        return subprocess.run([str(tool), *map(str, args)], capture_output=True, env=full_env, cwd=cwd,
                              timeout=600)
    return run


@functools.cache
def main_library(target):
    """The bytes of a small main library for the target that the packer takes (apps/minimal.cpp)."""
    return build_library(target, "minimal").read_bytes()


# In a table, the place of main_library("linux"), which is built only when a test runs.
MAIN = b"@MAIN@"


def real(contents):
    return main_library("linux") if contents == MAIN else contents


def main_for(app, target):
    """The main library's name in the tree `app` for the target: for Windows, a DLL is added beside the
    Linux library."""
    if target == "linux":
        return "libapp.so"
    (app / "app.dll").write_bytes(main_library("windows"))
    return "app.dll"


def make_tree(root, files):
    """files: {relative path: bytes}; returns root."""
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(real(content))
    return root


@pytest.fixture
def app(tmp_path):
    return make_tree(tmp_path / "app", {"libapp.so": MAIN, "data/a.txt": b"a\n"})


def error_line(done):
    """The one stderr line of a failed run."""
    text = done.stderr.decode()
    assert text.endswith("\n") and text.count("\n") == 1, text
    assert text.startswith("bralix-pack: error: "), text
    return text


def entries_beside(path):
    return sorted(p.name for p in path.parent.iterdir())


# --- usage and input errors ---------------------------------------------------------------------

def fifo(path):
    os.mkfifo(path)


def backslash_name(path):
    (path.parent / "a\\b.txt").write_bytes(b"x")


def colon_name(path):
    (path.parent / "a:b.txt").write_bytes(b"x")


@pytest.mark.parametrize("args, tree_change, message", [
    # The option and spec errors that need no file are the unit tests' (tests/unit/packer/options_test.cpp);
    # a few stay here for the exit status, the one line and nothing written.
    (["--main", "libapp.so", "-o", "@OUT@", "@TMP@/nothing"], None, "'@TMP@/nothing' does not exist"),
    (["--main", "libapp.so", "-o", "@OUT@"], None, "no APP_DIR"),
    (["--main", "libapp.so", "-o", "@OUT@", "@APP@/libapp.so"], None, "is not a folder"),
    (["--main", "missing.so", "-o", "@OUT@", "@APP@"], None, "'missing.so' not found in '@APP@'"),
    (["--main", "../libapp.so", "-o", "@OUT@", "@APP@"], None, "must name a file inside APP_DIR"),
    (["--main", "data", "-o", "@OUT@", "@APP@"], None, "'@APP@/data' is not a regular file"),
    (["-o", "@OUT@", "@APP@"], None, "--main NAME is required"),
    (["--main", "libapp.so", "@APP@"], None, "-o OUTPUT is required"),
    (["--main", "libapp.so", "-o", "@OUT@", "@APP@"], ("data/pipe", fifo), "'@APP@/data/pipe' is a FIFO"),
    (["--main", "libapp.so", "-o", "@OUT@", "@APP@"], ("data/x", backslash_name), "holds a backslash"),
    # Refused for both targets: the launcher reads a colon as a drive.
    (["--main", "libapp.so", "-o", "@OUT@", "@APP@"], ("data/x", colon_name), "holds ':'"),
    (["--target", "windows", "--main", "libapp.so", "-o", "@OUT@", "@APP@"], ("data/x", colon_name), "holds ':'"),
    (["--main", "libapp.so", "--app-version=", "-o", "@OUT@", "@APP@"], None, "--app-version"),
    (["--main", "libapp.so", "--level", "0", "-o", "@OUT@", "@APP@"], None, "--level must be"),
    (["--main", "libapp.so", "--bogus", "-o", "@OUT@", "@APP@"], None, "unknown option '--bogus'"),
    (["--blob", "@TMP@/none.bin", "-o", "@OUT@"], None, "is not a readable file"),
    (["--main", "libapp.so", "-o", "@TMP@", "@APP@"], None, "is a folder"),
    (["--target", "windows", "--icon", "@TMP@/none.ico", "--main", "libapp.so", "-o", "@OUT@", "@APP@"], None,
     "cannot read --icon '@TMP@/none.ico'"),
    (["--main", "libapp.so", "-o", "@TMP@/no/such/out", "@APP@"], None, "cannot write '@TMP@/no/such/out'"),
])
def test_usage_and_input_errors_exit_2_with_one_line_and_no_output(pack, tmp_path, app, args, tree_change,
                                                                    message):
    if tree_change:
        name, change = tree_change
        change(app / name)
    def fill(text):
        return text.replace("@OUT@", str(tmp_path / "out")).replace("@APP@", str(app)).replace("@TMP@", str(tmp_path))
    done = pack(*map(fill, args))
    assert done.returncode == 2
    assert fill(message) in error_line(done)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["app"]


def test_malformed_source_date_epoch_is_an_input_error(pack, tmp_path, app):
    done = pack("--main", "libapp.so", "-o", tmp_path / "out", app, env={"SOURCE_DATE_EPOCH": "yesterday"})
    assert done.returncode == 2
    assert "SOURCE_DATE_EPOCH" in error_line(done)


WINDOWS_BAD_NAMES = [
    ("a<b", "holds <"), ("a>b", "holds >"), ('a"b', 'holds "'), ("a|b", "holds |"),
    ("a?b", "holds ?"), ("a*b", "holds *"), ("bell\x07", "control character"), ("dot.", "ends in a dot"),
    ("space ", "ends in a dot or a space"),
]


@pytest.mark.parametrize("name, problem", WINDOWS_BAD_NAMES)
@pytest.mark.parametrize("as_folder", [False, True])
def test_windows_target_refuses_names_windows_cannot_create(pack, tmp_path, app, name, problem, as_folder):
    make_tree(app, {"sub/" + name + "/f" if as_folder else name: b"x"})
    out = tmp_path / "out"
    done = pack("--target", "windows", "--write-blob", out, "--main", "libapp.so", app)
    assert done.returncode == 2
    line = error_line(done)
    assert problem in line and "cannot be packed" in line
    assert not out.exists()
    # The same tree is fine for Linux.
    assert pack("--write-blob", out, "--main", "libapp.so", app).returncode == 0


def device_cases():
    """tests/cases/device_names.txt, which the launcher's unit tests read too: [(name, is a device)]."""
    table = Path(__file__).resolve().parents[1] / "cases" / "device_names.txt"
    cases = []
    for line in table.read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        kind, quoted = line.split(" ", 1)
        assert kind in ("device", "plain") and quoted[0] == quoted[-1] == '"', line
        cases.append((re.sub(r"\\u([0-9A-Fa-f]{4})", lambda m: chr(int(m[1], 16)), quoted[1:-1]), kind == "device"))
    return cases


def device_stem(name):
    return name.split(".")[0].rstrip(" ").upper()


# The launcher refuses a device name in its table on Windows: the packer refuses the same names for
# Windows, and carries the others, so that it never writes a launcher that cannot run.
@pytest.mark.parametrize("name, device", device_cases(), ids=ascii)
@pytest.mark.parametrize("as_folder", [False, True])
def test_windows_target_refuses_exactly_the_device_names_of_the_shared_table(pack, tmp_path, app, name, device,
                                                                              as_folder):
    relative = "sub/" + name + "/f" if as_folder else name
    make_tree(app, {relative: b"x"})
    out = tmp_path / "out"
    done = pack("--target", "windows", "--write-blob", out, "--main", main_for(app, "windows"), app)
    if device:
        assert done.returncode == 2
        line = error_line(done)
        assert f"cannot be packed: its name is the Windows device name {device_stem(name)}" in line
        assert not out.exists()
    else:
        assert done.returncode == 0, done.stderr.decode()
        names = [r.name for r in blobs.parse(out.read_bytes())[0]]
        assert relative.replace("/", "\\") in names
    # Linux has no device names.
    assert pack("--write-blob", out, "--main", "libapp.so", app).returncode == 0


# What the packer carries, the launcher unpacks: every name of the table on Linux, which has no device
# names, and every plain one on Windows.
def test_names_of_the_shared_table_the_packer_carries_are_unpacked(e2e, tmp_path, target, temp):
    names = [name for name, device in device_cases() if target == "linux" or not device]
    app = e2e.app_dir(target, tmp_path / "app", extra={"names/" + name: b"x" for name in names})
    exe = tmp_path / f"names{EXE_SUFFIX[target]}"
    e2e.pack(target, app, exe)
    result = e2e.run(target, exe, temp=temp)
    assert result.status == 0, result
    separator = "/" if target == "linux" else "\\"
    assert sorted(result.report()["run_files"]) == sorted([LOCK_FILE, app[1]] + ["names" + separator + n for n in names])


def test_windows_target_refuses_a_name_that_is_not_utf8(pack, tmp_path, app):
    (app / "data").joinpath(os.fsdecode(b"caf\xe9")).write_bytes(b"x")
    done = pack("--target", "windows", "--write-blob", tmp_path / "out", "--main", "libapp.so", app)
    assert done.returncode == 2 and "'" + str(app) + "/data/caf\\xE9' cannot be packed" in error_line(done)


@pytest.mark.parametrize("names", [
    ["Readme.txt", "README.TXT"],
    ["Lib/a.py", "lib/b.py"],
    ["lib", "LIB/x"],
    ["\u00c9t\u00e9.txt", "\u00e9T\u00c9.txt"],
])
def test_windows_target_refuses_names_that_differ_only_in_case(pack, tmp_path, app, names):
    make_tree(app, {name: b"x" for name in names})
    done = pack("--target", "windows", "--write-blob", tmp_path / "out", "--main", "libapp.so", app)
    assert done.returncode == 2 and "differ only in letter case" in error_line(done)
    assert pack("--write-blob", tmp_path / "out", "--main", "libapp.so", app).returncode == 0


# --- the archive ----------------------------------------------------------------------------------

def decode(payload):
    done = subprocess.run(["zstd", "-d", "-q", "-c"], input=payload, capture_output=True, check=True)
    return done.stdout


def frame_window(payload):
    """The window of the payload's first frame, as its header declares it."""
    descriptor = payload[4]
    single_segment = descriptor & 0x20
    if not single_segment:
        window_byte = payload[5]
        base = 1 << (10 + (window_byte >> 3))
        return base + (base >> 3) * (window_byte & 7)
    size_field = [1, 2, 4, 8][descriptor >> 6]
    at = 5 + [0, 1, 2, 4][descriptor & 3]
    size = int.from_bytes(payload[at:at + size_field], "little")
    return size + 256 if size_field == 2 else size


ROUND_TRIP_TREE = {
    "bin/main.so": MAIN,
    "zeta.txt": b"last at the top level by name, but before every folder\n",
    "Alpha.txt": b"upper case sorts first\n",
    ".hidden": b"dot files travel too\n",
    "empty.dat": b"",
    "\u00e9t\u00e9.txt": "\u00e9t\u00e9\n".encode(),
    "\U0001f600.txt": b"a supplementary character sorts below U+E000 in UTF-16\n",
    "\ue000.txt": b"private use\n",
    "bin/z.dat": os.urandom(70000),
    "bin/sub/deep/x": b"x" * 200000,
    "bin/a/y": b"y\n",
    "B/c": b"c\n",
    "a/b": b"b\n",
}
ROUND_TRIP_ORDER = [
    "bin\\main.so", ".hidden", "Alpha.txt", "empty.dat", "zeta.txt", "\u00e9t\u00e9.txt", "\U0001f600.txt",
    "\ue000.txt", "B\\c", "a\\b", "bin\\z.dat", "bin\\a\\y", "bin\\sub\\deep\\x",
]


def round_trip_tree(target):
    """ROUND_TRIP_TREE with the target's main library."""
    return {**ROUND_TRIP_TREE, "bin/main.so": main_library(target)}


def test_round_trip_order_and_contents(pack, tmp_path, target):
    tree = round_trip_tree(target)
    app = make_tree(tmp_path / "app", tree)
    out = tmp_path / "app.blob"
    done = pack("--target", target, "--write-blob", out, "--main", "bin/main.so", app)
    assert done.returncode == 0 and done.stderr == b"", done.stderr
    data = out.read_bytes()
    records, payload = blobs.parse(data)
    assert [r.name for r in records] == ROUND_TRIP_ORDER
    assert [r.flags for r in records] == [0] * (len(records) - 1) + [blobs.FILE_ENTRY_LAST]
    header_size, payload_size = struct.unpack_from("<QQ", data)
    assert len(data) == 30 + header_size + payload_size
    assert data[-10:] == b"\0\0" + struct.pack("<Q", 22 + header_size + payload_size)
    decoded = decode(payload)
    at = 0
    for r in records:
        expected = tree[r.name.replace("\\", "/")]
        assert r.size == len(expected)
        assert decoded[at:at + r.size] == expected, r.name
        at += r.size
    assert at == len(decoded)
    (tmp_path / "payload.zst").write_bytes(payload)
    listing = subprocess.run(["zstd", "-lv", tmp_path / "payload.zst"], capture_output=True, text=True)
    assert "Check: XXH64" in listing.stdout + listing.stderr


def test_linux_carries_a_name_that_is_not_utf8_as_the_launcher_reads_it(pack, tmp_path, app):
    (app / os.fsdecode(b"caf\xe9\xff")).write_bytes(b"raw")
    out = tmp_path / "app.blob"
    assert pack("--write-blob", out, "--main", "libapp.so", app).returncode == 0
    records, _ = blobs.parse(out.read_bytes())
    assert "caf\udce9\udcff" in [r.name for r in records]


def plain_name(name):
    """A name the launcher takes: components joined by backslashes, none empty, "." or "..", no
    drive, colon or slash."""
    parts = name.split("\\")
    return all(p not in ("", ".", "..") for p in parts) and not any(c in name for c in ":/")


# Names come from the file system, so the forms the launcher refuses cannot arise: odd but plain names,
# and a tree or main library given through a link, "." or "..", still come out as plain relative names.
@pytest.mark.parametrize("given, main", [("real", "libapp.so"), ("via", "./sub/../libapp.so"),
                                         ("via/../real/.", "libapp.so"), ("real/", ".//libapp.so")])
def test_archive_names_are_plain_relative_names(pack, tmp_path, given, main):
    files = {"libapp.so": MAIN, "...": b"1", "a.": b"2", " ": b"3", ". /x": b"4", "..a/.b": b"5", "d/..../e": b"6",
             "sub/x": b"7"}
    make_tree(tmp_path / "real", files)
    (tmp_path / "via").symlink_to("real", target_is_directory=True)
    out = tmp_path / "out"
    done = pack("--write-blob", out, "--main", main, given, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    names = [r.name for r in blobs.parse(out.read_bytes())[0]]
    assert names[0] == "libapp.so"
    assert sorted(names) == sorted(n.replace("/", "\\") for n in files)
    assert all(plain_name(n) for n in names), names


OUTSIDE = {"f": b"a file outside the tree\n", "sub/g": b"g\n"}
APP_FILES = [("libapp.so", MAIN), ("data\\a.txt", b"a\n")]


# (links to make: name -> target, relative to the link; the archive as [(name, contents)] and the links
# followed, or the refusal). Links point outside the tree: where they lead does not matter.
@pytest.mark.parametrize("links, result", [
    ({"c.txt": "../outside/f"}, ([APP_FILES[0], ("c.txt", OUTSIDE["f"]), APP_FILES[1]], 1)),
    ({"b": "../outside"},
     ([APP_FILES[0], ("b\\f", OUTSIDE["f"]), ("b\\sub\\g", OUTSIDE["sub/g"]), APP_FILES[1]], 1)),
    ({"data/z": "y", "data/y": "../../outside/f"},
     ([*APP_FILES, ("data\\y", OUTSIDE["f"]), ("data\\z", OUTSIDE["f"])], 2)),
    ({"data/up": ".."}, "'@APP@/data/up' is a symbolic link loop: it leads to '@APP@', which contains it"),
    ({"data/sub": "../../outside", "outside/back": "../app/data"},
     "'@APP@/data/sub/back' is a symbolic link loop: it leads to '@APP@/data'"),
    ({"l1": "l2", "l2": "l1"}, "'@APP@/l1' is a symbolic link loop"),
    ({"gone": "nowhere"}, "'@APP@/gone' is a dangling symbolic link"),
    ({"p": "../pipes/pipe"}, "'@APP@/p' is a symbolic link to a FIFO"),
    ({"s": "../pipes/socket"}, "'@APP@/s' is a symbolic link to a socket"),
    ({"d": "/dev/null"}, "'@APP@/d' is a symbolic link to a device"),
])
def test_links_pack_as_what_they_point_to(pack, tmp_path, app, links, result):
    make_tree(tmp_path / "outside", OUTSIDE)
    (tmp_path / "pipes").mkdir()
    fifo(tmp_path / "pipes" / "pipe")
    with socket.socket(socket.AF_UNIX) as listening:
        listening.bind(str(tmp_path / "pipes" / "socket"))
    for name, target in links.items():
        (tmp_path / name if name.startswith("outside/") else app / name).symlink_to(target)
    out = tmp_path / "app.blob"
    if isinstance(result, str):
        done = pack("--write-blob", out, "--main", "libapp.so", app)
        assert done.returncode == 2
        assert result.replace("@APP@", str(app)) in error_line(done)
        assert not out.exists()
        return
    files, followed = result
    status, shown = run_on_terminal(["--write-blob", out, "--main", "libapp.so", app])
    assert status == 0, shown
    assert f"{len(files)} files" in shown
    assert f", {followed} link{'s' if followed > 1 else ''} followed: " in shown
    records, payload = blobs.parse(out.read_bytes())
    assert [r.name for r in records] == [name for name, _ in files]
    assert decode(payload) == b"".join(real(contents) for _, contents in files)


def test_main_library_through_links(pack, tmp_path):
    make_tree(tmp_path / "outside", {"real.so": MAIN})
    app = make_tree(tmp_path / "app", {"x": b"x"})
    (app / "lib").symlink_to("../outside", target_is_directory=True)
    out = tmp_path / "app.blob"
    done = pack("--write-blob", out, "--main", "lib/real.so", app)
    assert done.returncode == 0, done.stderr
    assert [r.name for r in blobs.parse(out.read_bytes())[0]] == ["lib\\real.so", "x"]


def test_empty_folder_is_left_out_with_a_warning(pack, tmp_path, app):
    (app / "nothing" / "inside").mkdir(parents=True)
    out = tmp_path / "app.blob"
    done = pack("--write-blob", out, "--main", "libapp.so", app)
    assert done.returncode == 0
    assert "warning: the empty folder" in done.stderr.decode()
    assert [r.name for r in blobs.parse(out.read_bytes())[0]] == ["libapp.so", "data\\a.txt"]
    assert pack("--quiet", "--write-blob", out, "--main", "libapp.so", app).stderr == b""


def test_long_name_draws_a_warning_and_still_packs(pack, tmp_path, app):
    # 16 folders of 239 characters and a file: 3,841 units, beyond the documented safe length of 3,839.
    parts = ["d" * 239] * 16 + ["f"]
    relative = "/".join(parts)
    assert len(relative) == 3841
    # Made step by step: the whole path is longer than the system's own limit for one call.
    cwd = os.getcwd()
    os.chdir(app)
    try:
        for part in parts[:-1]:
            os.mkdir(part)
            os.chdir(part)
        Path("f").write_bytes(b"long")
    finally:
        os.chdir(cwd)
    done = pack("--write-blob", "out.blob", "--main", "libapp.so", "app", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "is 3841 UTF-16 units long" in done.stderr.decode()
    records, _ = blobs.parse((tmp_path / "out.blob").read_bytes())
    assert records[-1].name == relative.replace("/", "\\")


@pytest.mark.parametrize("options, low, high", [
    ([], 1 << 23, 1 << 23),
    (["--window-log", "27"], (1 << 23) + 1, 1 << 27),
    (["--window-log", "20"], 1 << 20, 1 << 20),
])
def test_window_stays_at_8_mib_unless_asked(pack, tmp_path, options, low, high):
    # Level 22 would choose 2^27 on its own; 9 MiB of content is more than the default window.
    app = make_tree(tmp_path / "app", {"main.so": MAIN, "big": (b"0123456789abcdef" * 4096 + os.urandom(64)) * 144})
    out = tmp_path / "app.blob"
    assert pack("--write-blob", out, "--level", "22", *options, "--main", "main.so", app).returncode == 0
    _, payload = blobs.parse(out.read_bytes())
    assert low <= frame_window(payload) <= high


def test_small_payload_declares_its_size_so_the_decoder_holds_no_more(pack, tmp_path, app):
    out = tmp_path / "app.blob"
    assert pack("--write-blob", out, "--main", "libapp.so", app).returncode == 0
    records, payload = blobs.parse(out.read_bytes())
    assert frame_window(payload) <= max(1024, sum(r.size for r in records))


# --- linking ------------------------------------------------------------------------------------

def pack_executable(pack, app, out, target, *options, env=None):
    done = pack("--target", target, *options, "--main", main_for(app, target), "-o", out, app, env=env)
    assert done.returncode == 0, done.stderr.decode()
    return done


def test_output_is_executable_named_as_given_and_nothing_else_is_left(pack, tmp_path, app, target):
    out = tmp_path / "dist" / "tool"
    out.parent.mkdir()
    done = pack_executable(pack, app, out, target)
    assert done.stderr == b""
    assert out.stat().st_mode & 0o777 == 0o755
    assert entries_beside(out) == ["tool"]
    magic = out.read_bytes()[:4]
    assert magic == (b"\x7fELF" if target == "linux" else b"MZ\x90\x00")


def test_packing_twice_gives_the_same_bytes(pack, tmp_path, target):
    app = make_tree(tmp_path / "app", round_trip_tree(target))
    outputs = []
    for i in range(2):
        # One name for both: the default product is the output's name.
        out = tmp_path / f"run{i}" / "out"
        out.parent.mkdir()
        done = pack("--target", target, "--main", "bin/main.so", "-o", out, app)
        assert done.returncode == 0, done.stderr
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1]


@pytest.mark.parametrize("level", ["3", "19"])
def test_worker_count_does_not_change_the_archive(tmp_path, level):
    # The packer runs one worker per core it may use (sched_getaffinity): one core, two, all.
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        pytest.fail("needs two cores to compare one worker with several")
    # With a 1 MiB window the packer cuts these 6 MiB into six jobs, more than two workers take at
    # once; text of random words keeps each of them busy for a while at level 19.
    words = [os.urandom(4).hex() for _ in range(4096)]
    text = " ".join(random.Random(7).choices(words, k=1 << 20)).encode()[:6 << 20]
    app = make_tree(tmp_path / "app", {"main.so": MAIN, "big.txt": text})
    written = {}
    for count in sorted({1, 2, len(cores)}):
        out = tmp_path / f"blob-{count}"
        command = ["taskset", "-c", ",".join(map(str, cores[:count])), str(packer()), "--write-blob",
                   str(out), "--level", level, "--window-log", "20", "--main", "main.so", str(app)]
        subprocess.run(command, check=True)
        written[count] = out.read_bytes()
    assert all(blob == written[1] for blob in written.values()), sorted(written)


def pe(path):
    import pefile  # Debian's python3-pefile
    return pefile.PE(str(path))


def version_strings(image):
    strings = {}
    for info in image.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def manifest(image):
    import pefile
    for kind in image.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]:
            data = kind.directory.entries[0].directory.entries[0].data.struct
            return image.get_data(data.OffsetToData, data.Size).decode()
    raise AssertionError("no manifest")


@pytest.mark.parametrize("version, fixed", [
    ("1.4.0", (1, 4, 0, 0)), ("7", (7, 0, 0, 0)), ("65535.0.65535.1", (65535, 0, 65535, 1)), (None, (0, 0, 0, 0)),
])
def test_windows_resources_read_back(pack, tmp_path, app, version, fixed):
    out = tmp_path / "app.exe"
    options = ["--company", "\u00c9ditions \"Quote\" & <Co>", "--product", "Caf\u00e9 \u2615"]
    options += ["--app-version", version] if version else []
    pack_executable(pack, app, out, "windows", *options)
    image = pe(out)
    text = version or "0.0.0.0"
    assert version_strings(image) == {
        "CompanyName": "\u00c9ditions \"Quote\" & <Co>", "ProductName": "Caf\u00e9 \u2615",
        "FileDescription": "Caf\u00e9 \u2615", "FileVersion": text, "ProductVersion": text}
    info = image.VS_FIXEDFILEINFO[0]
    assert (info.FileVersionMS >> 16, info.FileVersionMS & 0xFFFF, info.FileVersionLS >> 16,
            info.FileVersionLS & 0xFFFF) == fixed
    assert (info.ProductVersionMS, info.ProductVersionLS) == (info.FileVersionMS, info.FileVersionLS)
    text = manifest(image)
    assert 'level="asInvoker"' in text
    assert ">true</longPathAware>" in text
    assert 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' in text
    assert [g for g in SUPPORTED_OS if "{" + g + "}" in text] == SUPPORTED_OS
    assert image.OPTIONAL_HEADER.Subsystem == 2  # GUI
    assert "msvcrt.dll" in [d.dll.decode().lower() for d in image.DIRECTORY_ENTRY_IMPORT]


def icon_image(size, colour):
    """A size x size 32-bit image as an .ico holds it: a DIB header of twice the height, the pixels and
    the mask rows."""
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    mask_row = bytes(((size + 31) // 32) * 4)
    return header + colour * (size * size) + mask_row * size


def ico_file(images):
    """An .ico file of [(size, image bytes)]: the directory, then the images in order."""
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, image in images:
        directory += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return directory + data


# A large size is stored as a PNG file: the packer checks its signature only.
PNG_IMAGE = b"\x89PNG\r\n\x1a\n" + struct.pack(">I4sIIBBBBB", 13, b"IHDR", 48, 48, 8, 6, 0, 0, 0) + bytes(4)
ICON_IMAGES = [(16, icon_image(16, b"\x00\x00\xff\xff")), (32, icon_image(32, b"\xff\x00\x00\xff")),
               (48, PNG_IMAGE)]


def resources_of(image, kind):
    """{id: bytes} of one resource type."""
    import pefile
    found = {}
    for entry in image.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == pefile.RESOURCE_TYPE[kind]:
            for named in entry.directory.entries:
                data = named.directory.entries[0].data.struct
                found[named.id] = image.get_data(data.OffsetToData, data.Size)
    return found


def test_icon_description_and_copyright_read_back(pack, tmp_path, app):
    icon = tmp_path / "app.ico"
    icon.write_bytes(ico_file(ICON_IMAGES))
    out = tmp_path / "Rocket.exe"
    pack_executable(pack, app, out, "windows", "--icon", icon, "--description", "Launches \u2192 rockets",
                    "--copyright", "\u00a9 2026 Acme & Co", "--company", "Acme")
    image = pe(out)
    assert version_strings(image) == {
        "CompanyName": "Acme", "ProductName": "Rocket", "FileDescription": "Launches \u2192 rockets",
        "LegalCopyright": "\u00a9 2026 Acme & Co", "FileVersion": "0.0.0.0", "ProductVersion": "0.0.0.0"}
    groups = resources_of(image, "RT_GROUP_ICON")
    assert list(groups) == [1]
    group = groups[1]
    assert struct.unpack_from("<HHH", group) == (0, 1, len(ICON_IMAGES))
    icons = resources_of(image, "RT_ICON")
    for i, (size, data) in enumerate(ICON_IMAGES):
        width, height, _, _, planes, bits, length, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        assert (width, height, planes, bits, length) == (size, size, 1, 32, len(data))
        assert icons[icon_id] == data
    plain = tmp_path / "plain.exe"
    pack_executable(pack, app, plain, "windows")
    assert resources_of(pe(plain), "RT_GROUP_ICON") == {}


GOOD_ICON = ico_file(ICON_IMAGES[:1])


@pytest.mark.parametrize("data, problem", [
    (b"", "no icon header"),
    (b"\x89PNG\r\n\x1a\n" + bytes(40), "no icon header"),
    (b"\0\0\2\0" + GOOD_ICON[4:], "no icon header"),  # a cursor
    (b"\1\0" + GOOD_ICON[2:], "no icon header"),
    (b"\0\0\1\0\0\0", "it holds no image"),
    (GOOD_ICON[:6 + 15], "its directory is cut short"),
    (GOOD_ICON[:-1], "image 1 lies outside the file"),
    (GOOD_ICON[:14] + struct.pack("<II", 0, 22) + GOOD_ICON[22:], "image 1 lies outside the file"),
    (GOOD_ICON[:18] + struct.pack("<I", 2) + GOOD_ICON[22:], "image 1 lies outside the file"),
    # The images themselves: a PNG, or a bitmap whose header and sizes fit the bytes the directory gives it.
    (ico_file([(16, b"\x89PNG\r\n\x1b\n" + bytes(40))]), "image 1 is a PNG image whose signature is damaged"),
    (ico_file([(16, b"GIF89a" + bytes(40))]), "image 1 is neither a PNG image nor a bitmap (bitmap header size"),
    (ico_file([(16, bytes(30))]), "image 1 is neither a PNG image nor a bitmap (no room for a bitmap header)"),
    (ico_file([(16, struct.pack("<I", 124) + ICON_IMAGES[0][1][4:100])]),
     "image 1 is a bitmap whose header of 124 bytes is longer than the image"),
    (ico_file([(16, ICON_IMAGES[0][1][:-1])]),
     "image 1 is a bitmap of 16 by 16 pixels at 32 bits, which needs 1,128 bytes where the file holds 1,127"),
    (ico_file([(16, ICON_IMAGES[0][1][:14] + struct.pack("<H", 7) + ICON_IMAGES[0][1][16:])]),
     "image 1 is a bitmap of 7 bits per pixel"),
    (ico_file([(16, ICON_IMAGES[0][1][:16] + struct.pack("<I", 4) + ICON_IMAGES[0][1][20:])]),
     "image 1 is a compressed bitmap (compression 4)"),
])
def test_a_file_that_is_not_an_icon_is_refused(pack, tmp_path, app, data, problem):
    icon = tmp_path / "bad.ico"
    icon.write_bytes(data)
    out = tmp_path / "out.exe"
    done = pack("--target", "windows", "--icon", icon, "--main", "libapp.so", "-o", out, app)
    assert done.returncode == 2
    assert f"--icon '{icon}' is not an .ico file: {problem}" in error_line(done)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["app", "bad.ico"]


def special_file(path, kind):
    """Makes a file of this kind in scratch: never the machine's own /dev nodes."""
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "folder":
        path.mkdir()
    elif kind == "null device":
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    elif kind == "zero device":
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 5))
    elif kind == "link to a fifo":
        os.mkfifo(path.parent / "real-fifo")
        path.symlink_to("real-fifo")
    return {"fifo": "a FIFO", "folder": "a folder", "null device": "a device", "zero device": "a device",
            "link to a fifo": "a FIFO"}[kind]


def file_type(path):
    return stat.S_IFMT(path.lstat().st_mode)


# An output that is not a regular file was turned into one (as root, -o /dev/null replaced the machine's).
@pytest.mark.parametrize("kind", ["fifo", "folder", "null device", "link to a fifo"])
@pytest.mark.parametrize("option", ["-o", "--write-blob"])
def test_output_that_is_not_a_regular_file_is_refused_and_left_alone(pack, tmp_path, app, kind, option):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / "target"
    shown = special_file(out, kind)
    before = sorted((p.name, file_type(p)) for p in out_dir.iterdir())
    done = pack(option, out, "--main", "libapp.so", app)
    assert done.returncode == 2
    assert f"{option} '{out}' is {shown}: the output must be a regular file or a new name" in error_line(done)
    assert sorted((p.name, file_type(p)) for p in out_dir.iterdir()) == before


def hard_link_outside(tmp_path, app):
    os.link(app / "libapp.so", tmp_path / "linked.so")
    return tmp_path / "linked.so", "the main library", app / "libapp.so"


def link_to_main(tmp_path, app):
    (tmp_path / "via").symlink_to(app / "libapp.so")
    return tmp_path / "via", "the main library", app / "libapp.so"


# (make the output, what it is, the input it names); the output names the input's very file.
OUTPUT_INPUTS = [
    ("main library", lambda tmp_path, app: (app / "libapp.so", "the main library", app / "libapp.so")),
    ("application file", lambda tmp_path, app: (app / "data" / "a.txt", "a file of the application",
                                                 app / "data" / "a.txt")),
    ("hard link", hard_link_outside),
    ("symbolic link", link_to_main),
]


@pytest.mark.parametrize("case", OUTPUT_INPUTS, ids=[c[0] for c in OUTPUT_INPUTS])
@pytest.mark.parametrize("option", ["-o", "--write-blob"])
def test_output_that_is_an_input_is_refused_and_the_input_kept(pack, tmp_path, app, case, option):
    out, role, original = case[1](tmp_path, app)
    before = {p: p.read_bytes() for p in app.rglob("*") if p.is_file()}
    done = pack(option, out, "--main", "libapp.so", app)
    assert done.returncode == 2
    assert f"{option} '{out}' is {role} '{original}': writing it would destroy an input" in error_line(done)
    assert {p: p.read_bytes() for p in app.rglob("*") if p.is_file()} == before


def test_output_that_is_the_icon_or_the_blob_is_refused(pack, tmp_path, app):
    icon = tmp_path / "app.ico"
    icon.write_bytes(GOOD_ICON)
    done = pack("--target", "windows", "--icon", icon, "--main", main_for(app, "windows"), "-o", icon, app)
    assert done.returncode == 2
    assert f"-o '{icon}' is the --icon file '{icon}'" in error_line(done)
    assert icon.read_bytes() == GOOD_ICON
    archive = tmp_path / "app.blob"
    archive.write_bytes(b"an archive")
    done = pack("--blob", archive, "-o", archive)
    assert done.returncode == 2
    assert f"-o '{archive}' is the --blob archive '{archive}'" in error_line(done)
    assert archive.read_bytes() == b"an archive"


# A new file inside the folder would be carried by the next pack, and the temporary files of this one
# would be met by its own walk: any folder that is packed counts, one reached through a link too.
@pytest.mark.parametrize("where", ["app/out", "app/data/out", "outside/out", "outside/sub/out"])
@pytest.mark.parametrize("option", ["-o", "--write-blob"])
def test_output_inside_the_application_folder_is_refused(pack, tmp_path, app, where, option):
    make_tree(tmp_path / "outside", {"sub/f": b"f"})
    (app / "linked").symlink_to(tmp_path / "outside", target_is_directory=True)
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    out = tmp_path / where
    done = pack(option, out, "--main", "libapp.so", app)
    assert done.returncode == 2
    assert f"{option} '{out}' lies inside the application folder" in error_line(done)
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before


def test_refused_pack_leaves_the_old_output_as_it_was(pack, tmp_path, app):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / "app.exe"
    out.write_bytes(b"the previous build")
    bad = tmp_path / "bad.ico"
    bad.write_bytes(GOOD_ICON[:-1])
    done = pack("--target", "windows", "--icon", bad, "--main", main_for(app, "windows"), "-o", out, app)
    assert done.returncode == 2
    assert out.read_bytes() == b"the previous build" and entries_beside(out) == ["app.exe"]


# An icon is read whole: a FIFO would block, a device never end, and a folder is not a file.
@pytest.mark.parametrize("kind", ["fifo", "zero device", "folder", "link to a fifo"])
def test_icon_that_is_not_a_regular_file_is_refused_without_reading_it(pack, tmp_path, app, kind):
    icon = tmp_path / "icons" / "app.ico"
    icon.parent.mkdir()
    shown = special_file(icon, kind)
    done = pack("--target", "windows", "--icon", icon, "--main", main_for(app, "windows"), "-o", tmp_path / "out",
                app)
    assert done.returncode == 2
    assert f"--icon '{icon}' is {shown}, not an .ico file" in error_line(done)
    assert not (tmp_path / "out").exists()


def test_icon_far_larger_than_any_icon_is_refused(pack, tmp_path, app):
    icon = tmp_path / "huge.ico"
    with open(icon, "wb") as sparse:
        sparse.write(GOOD_ICON)
        sparse.truncate((16 << 20) + 1)
    done = pack("--target", "windows", "--icon", icon, "--main", main_for(app, "windows"), "-o", tmp_path / "out",
                app)
    assert done.returncode == 2
    assert f"--icon '{icon}' is 16,777,217 bytes, more than an icon's 16,777,216" in error_line(done)
    # At the bound it is read, and judged by its contents.
    os.truncate(icon, 16 << 20)
    done = pack("--target", "windows", "--icon", icon, "--main", main_for(app, "windows"), "-o", tmp_path / "out",
                app)
    assert done.returncode == 0, done.stderr


# The largest archive each target carries: a PE image's sizes are 32-bit and it loads below 2 GiB; an
# ELF segment is bounded at 1 TiB.
MAX_ARCHIVE = {"windows": (1 << 31) - (16 << 20), "linux": 1 << 40}


def test_archive_larger_than_a_launcher_carries_is_refused_up_front(pack, tmp_path, target):
    # Sparse: no disk is used, and the refusal comes before anything reads it.
    archive = tmp_path / "huge.blob"
    with open(archive, "wb") as sparse:
        sparse.truncate(MAX_ARCHIVE[target] + 1)
    out = tmp_path / "out" / "app"
    out.parent.mkdir()
    done = pack("--target", target, "--blob", archive, "-o", out)
    archive.unlink()
    assert done.returncode == 2
    assert (f"--blob '{archive}' is {MAX_ARCHIVE[target] + 1:,} bytes: a {target} launcher carries an archive of "
            f"at most {MAX_ARCHIVE[target]:,} bytes") in error_line(done)
    assert list(out.parent.iterdir()) == []


@pytest.mark.parametrize("epoch, stamp", [(None, 0), ("1700000000", 1700000000)])
def test_pe_time_stamps_come_from_source_date_epoch(pack, tmp_path, app, epoch, stamp):
    out = tmp_path / "app.exe"
    pack_executable(pack, app, out, "windows", env={"SOURCE_DATE_EPOCH": epoch} if epoch else None)
    image = pe(out)
    assert image.FILE_HEADER.TimeDateStamp == stamp
    info = image.VS_FIXEDFILEINFO[0]
    file_time = (stamp + 11644473600) * 10**7 if epoch else 0
    assert (info.FileDateMS << 32 | info.FileDateLS) == file_time


def test_build_strings_and_archive_are_placed_in_read_only_data(e2e, tmp_path, target):
    archive = blobs.archive([("main.so", b"m" * 100), ("x", b"payload")])
    # The packer succeeds, or pack_archive fails the test with its output.
    out = pack_archive(e2e, target, tmp_path, archive, "--spec", "{temp}/run_{Pid}", "--company", "Acme",
                       "--product", "Rocket", "--app-version", "2.5")
    image = out.read_bytes()
    assert image.count(archive) == 1
    at = image.find(archive)
    for text in ["{temp}/run_{Pid}", "Acme", "Rocket", "2.5"]:
        assert image.find((text + "\0").encode("utf-16-le"), at) > at
    assert struct.pack("<Q", len(archive)) in image
    if target == "windows":
        # A section of its own, the last, initialised data that is read and never written or run.
        sections = pe(out).sections
        section = next(s for s in sections if s.get_data().find(archive) >= 0)
        assert section.Name.rstrip(b"\0") == b".bralix"
        assert section is sections[-1]
        assert section.Characteristics == 0x40000040
    else:
        # A loadable segment of its own, read-only, whose file bytes hold archive and texts.
        headers = subprocess.run(["readelf", "-l", "-W", str(out)], capture_output=True, text=True, check=True)
        assert headers.stderr == ""
        loads = [line.split() for line in headers.stdout.splitlines() if line.split()[:1] == ["LOAD"]]
        holding = [fields for fields in loads if int(fields[1], 16) <= at < int(fields[1], 16) + int(fields[4], 16)]
        assert len(holding) == 1
        assert holding[0][6] == "R"
        assert holding[0] == loads[-1]


def test_blob_is_linked_as_it_stands(e2e, tmp_path):
    junk = b"not an archive at all \xff\x00"
    out = pack_archive(e2e, "linux", tmp_path, junk)
    assert out.read_bytes().count(junk) == 1


# --- the archive id -----------------------------------------------------------------------------

def xxh3(path):
    """XXH3-64 of a file, by Debian's xxhsum, as 16 hexadecimal digits."""
    with open(path, "rb") as data:
        done = subprocess.run(["xxhsum", "-H3"], stdin=data, capture_output=True, text=True, check=True)
    digits = re.findall(r"[0-9a-f]{16}", done.stdout)
    assert len(digits) == 1, done.stdout
    return digits[0]


def packed_with_id(target, app, out, *options):
    """Packs on a terminal, so that the summary shows the archive id; checks the launcher holds it."""
    out.parent.mkdir(parents=True, exist_ok=True)
    status, shown = run_on_terminal(["--target", target, *options, "--main", main_for(app, target), "-o", out, app])
    assert status == 0, shown
    ids = re.findall(r"archive id ([0-9a-f]{16})\r?\n", shown)
    assert len(ids) == 1, shown
    assert (ids[0] + "\0").encode("utf-16-le") in out.read_bytes()
    return ids[0]


def test_archive_id_follows_the_archive_alone(tmp_path, app, target):
    first = packed_with_id(target, app, tmp_path / "first" / "out")
    # Other build strings, spec and output name leave the archive as it was.
    assert packed_with_id(target, app, tmp_path / "second" / "tool", "--product", "Other", "--company", "Acme",
                          "--spec", join(target, "{TEMP}", "x_{ARCHIVE_ID}_{PID}")) == first
    (app / "data" / "a.txt").write_bytes(b"b\n")
    assert packed_with_id(target, app, tmp_path / "third" / "out") != first


# The launcher's built-in id, shown by a spec that names the folder by it: the hash of the archive as
# --write-blob writes it, whether the launcher was packed from the tree or linked around that file.
def test_archive_id_is_the_hash_of_the_whole_archive(e2e, pack, tmp_path, target, temp):
    app, main = e2e.app_dir(target, tmp_path / "app", extra={"data/noise.bin": os.urandom(5000)})
    blob = tmp_path / "app.blob"
    done = pack("--target", target, "--write-blob", blob, "--main", main, app)
    assert done.returncode == 0, done.stderr
    expected = xxh3(blob)
    spec = join(target, "{TEMP}", "x_{ARCHIVE_ID}_{PID}")
    packed = tmp_path / f"packed{EXE_SUFFIX[target]}"
    e2e.pack(target, (app, main), packed, "--spec", spec)
    linked = tmp_path / f"linked{EXE_SUFFIX[target]}"
    e2e.pack_blob(target, blob, linked, "--spec", spec)
    for exe in (packed, linked):
        result = e2e.run(target, exe, temp=temp)
        assert result.status == 0, result
        report = result.report()
        folder = f"x_{expected}_{report['env']['BRALIX_ONEFILE_PARENT']}"
        assert report["self"] == join(target, native_path(target, temp), folder, main), exe


CACHE_SPEC = {"linux": "{CACHE_DIR}/bralix/{PRODUCT}-{ARCHIVE_ID}",
              "windows": "{CACHE_DIR}\\bralix\\{PRODUCT}-{ARCHIVE_ID}"}


# Only the link: what a --cache launcher does when it runs is tested with the launcher.
@pytest.mark.parametrize("options, spec, keeps_cache", [([], DEFAULT_SPEC, 0), (["--cache"], CACHE_SPEC, 1)])
def test_cache_launcher_links_with_its_default_spec(tmp_path, app, target, options, spec, keeps_cache):
    out = tmp_path / "out"
    archive_id = packed_with_id(target, app, out, *options)
    image = out.read_bytes()
    assert (spec[target] + "\0").encode("utf-16-le") in image
    # The stub places the one-byte flag right after the id's text.
    assert image.count((archive_id + "\0").encode("utf-16-le") + bytes([keeps_cache])) == 1


# A spec the launcher must not be given: one folder for every run, or a folder reached through "." or
# "..". Placeholders are not components; build constants are, as the launcher inserts them.
# The whole table is the unit tests' (FolderSpec in tests/unit/packer/options_test.cpp): here one row
# of each kind, for the exit status, the one line and nothing written.
@pytest.mark.parametrize("spec, options, problem", [
    ("{TEMP}/../x_{PID}", [], "holds a '..' component"),
    ("{TEMP}/x_{ARCHIVE_ID}_{PID}", ["--cache"], "holds {PID}, which differs in every run"),
])
def test_dangerous_spec_is_refused(pack, tmp_path, app, target, spec, options, problem):
    out = tmp_path / "out"
    done = pack("--target", target, *options, "--spec", spec, "--main", "libapp.so", "-o", out, app)
    assert done.returncode == 2
    assert f"--spec '{spec}' {problem}" in error_line(done)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["app"]


@pytest.mark.parametrize("spec", ["{TEMP}/a.b_{PID}", "{TEMP}/..x_{PID}", "{TEMP}/x_{PID}..", "{temp}\\._{time_us}",
                                  "{TEMP}/x{PID}/{COMPANY}", "{TEMP}/..{unfinished/x_{RANDOM}"])
def test_spec_with_dots_inside_names_is_taken(pack, tmp_path, app, spec):
    out = tmp_path / "out"
    done = pack_executable(pack, app, out, "linux", "--company", "...", "--spec", spec)
    assert b"error" not in done.stderr and out.exists()
    assert (spec + "\0").encode("utf-16-le") in out.read_bytes()


# --- the stubs ---------------------------------------------------------------------------------


def moved_dist(tmp_path):
    """A copy of dist/ in scratch, whose packer finds the stubs of the copy."""
    moved = tmp_path / "moved-dist"
    shutil.copytree(packer().parent.parent, moved, symlinks=True)
    return moved


def stub_of(dist, target):
    return dist / "lib" / "bralix" / target / ("bralix-stub.exe" if target == "windows" else "bralix-stub")


STUB_MAGIC = b"\x89bralix-stub\r\n\x1a\n"


def restamp(stub, release=None, format_number=None, magic=None):
    """Changes the stamp of a stub's record: its release, its format number, or its magic."""
    data = bytearray(stub.read_bytes())
    at = data.find(STUB_MAGIC)
    assert at >= 0 and data.find(STUB_MAGIC, at + 1) < 0
    if release is not None:
        data[at + 24:at + 40] = release.encode().ljust(16, b"\0")
    if format_number is not None:
        data[at + 16:at + 20] = struct.pack("<I", format_number)
    if magic is not None:
        data[at:at + 16] = magic
    stub.write_bytes(bytes(data))


# A stub that is not the one this packer was built with: one line, exit 2, nothing written, the old
# output as it was.
@pytest.mark.parametrize("change, problem", [
    ({"release": "0.0.1"}, "was built for bralix-pack '0.0.1' (stub format 1), this is bralix-pack '{release}'"),
    ({"format_number": 7}, "was built for bralix-pack '{release}' (stub format 7), this is bralix-pack '{release}'"),
    ({"magic": b"\0" * 16}, "holds no stub record: it is not a launcher stub of bralix-pack"),
])
def test_a_stub_of_another_release_is_refused(tmp_path, app, target, change, problem):
    moved = moved_dist(tmp_path)
    stub = stub_of(moved, target)
    restamp(stub, **change)
    release = subprocess.run([str(moved / "bin" / "bralix-pack"), "--version"], capture_output=True, text=True,
                             check=True).stdout.split()[-1]
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / "app"
    out.write_bytes(b"the previous build")
    done = subprocess.run([str(moved / "bin" / "bralix-pack"), "--target", target, "--main", main_for(app, target),
                           "-o", str(out), str(app)], capture_output=True)
    assert done.returncode == 2
    line = error_line(done)
    assert f"the launcher stub '{stub}' " + problem.format(release=release) in line
    assert line.endswith(": install the stubs that were built with this bralix-pack beside it\n")
    assert out.read_bytes() == b"the previous build"
    assert entries_beside(out) == ["app"]


# --- terminal output ----------------------------------------------------------------------------

def run_on_terminal(args):
    """Runs bralix-pack with stderr on a pseudo-terminal; returns (status, what the terminal showed)."""
    main, secondary = pty.openpty()
    process = subprocess.Popen([str(packer()), *map(str, args)], stderr=secondary, stdout=subprocess.DEVNULL)
    os.close(secondary)
    shown = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(main)
    return process.wait(), shown.decode()


def test_progress_and_summary_only_on_a_terminal(pack, tmp_path, app):
    status, shown = run_on_terminal(["--main", "libapp.so", "-o", tmp_path / "out", app])
    assert status == 0
    size = f"{len(main_library('linux')) + 2:,}"
    assert "compressing" in shown and f"of {size} bytes" in shown
    assert f"2 files, {size} bytes decoded" in shown and ", 0 links followed: " in shown
    status, shown = run_on_terminal(["--quiet", "--main", "libapp.so", "-o", tmp_path / "out", app])
    assert status == 0 and shown == ""
    assert pack("--main", "libapp.so", "-o", tmp_path / "out", app).stderr == b""


@pytest.mark.parametrize("flag, shown", [("--help", "Usage: bralix-pack"), ("-h", "--write-blob ARCHIVE"),
                                         ("--version", "bralix-pack ")])
def test_help_and_version(pack, flag, shown):
    done = pack(flag)
    assert done.returncode == 0 and shown in done.stdout.decode() and done.stderr == b""


def test_options_in_any_order_and_with_equals(pack, tmp_path, app):
    out = tmp_path / "out"
    done = pack(app, f"--output={out}", "--target=linux", "--main=libapp.so", "--level=3", "--app-version=2.0")
    assert done.returncode == 0, done.stderr
    assert out.exists()


# Unset, the strings name nothing of ours: the product is the output's name, the company empty.
@pytest.mark.parametrize("name, product", [("out", "out"), ("My Tool.exe", "My Tool"), ("a.b.c", "a.b")])
def test_default_build_strings_follow_the_target_and_the_output(pack, tmp_path, app, target, name, product):
    out = tmp_path / name
    pack_executable(pack, app, out, target)
    image = out.read_bytes()
    for text in [DEFAULT_SPEC[target], product, "0.0.0.0"]:
        assert (text + "\0").encode("utf-16-le") in image
    assert "Bralix".encode("utf-16-le") not in image
    if target == "windows":
        assert version_strings(pe(out)) == {"CompanyName": "", "ProductName": product, "FileDescription": product,
                                            "FileVersion": "0.0.0.0", "ProductVersion": "0.0.0.0"}


# The output "..." makes the default product "..", which the spec check sees through {PRODUCT}.
def test_default_product_is_what_the_spec_check_sees(pack, tmp_path, app):
    spec = "{TEMP}/{PRODUCT}/x_{PID}"
    done = pack("--spec", spec, "--main", "libapp.so", "-o", tmp_path / "...", app)
    assert done.returncode == 2 and f"--spec '{spec}' holds a '..' component" in error_line(done)
    pack_executable(pack, app, tmp_path / "...", "linux", "--spec", spec, "--product", "ok")


def test_packer_finds_its_stubs_beside_itself_when_moved(tmp_path, app):
    moved = moved_dist(tmp_path)
    out = tmp_path / "out"
    done = subprocess.run([str(moved / "bin" / "bralix-pack"), "--target", "windows", "--main",
                           main_for(app, "windows"), "-o", str(out), str(app)], capture_output=True)
    assert done.returncode == 0, done.stderr
    shutil.rmtree(moved / "lib" / "bralix" / "linux")
    done = subprocess.run([str(moved / "bin" / "bralix-pack"), "--main", "libapp.so", "-o", str(out), str(app)],
                          capture_output=True)
    assert done.returncode == 1
    assert f"the linux launcher stub '{moved}/lib/bralix/linux/bralix-stub' is missing" in done.stderr.decode()


# A console program makes the shell wait and hands it the status; a windowed one opens no console.
@pytest.mark.parametrize("options, subsystem", [([], 2), (["--windowed"], 2), (["--console"], 3)])
def test_windows_subsystem_as_chosen(pack, tmp_path, app, options, subsystem):
    out = tmp_path / "tool.exe"
    done = pack("--target", "windows", *options, "--main", main_for(app, "windows"), "-o", out, app)
    assert done.returncode == 0, done.stderr.decode()
    assert pe(out).OPTIONAL_HEADER.Subsystem == subsystem
