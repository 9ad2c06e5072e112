"""Extraction end to end: the bytes on disk, the per-run folder and who may own it, the removal of the
tree after the run, and the faults of writing (a full disk, an unwritable temporary folder, a file
that cannot be created).

Most tests pack the keeper, a main library that reports every entry of its own folder (type, size,
FNV-1a hash, mode or security) as one JSON line and then waits for a "go" file, so that a test can look
at and plant things in the per-run folder while the application runs."""

import errno
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

import blobs
from conftest import (HEADER_MESSAGE, Keeper, assert_system_error, cases_for, crafted, files_of, foreign_folder,
                      keeper_entry, main_name, native_path, noise, onefile_entries, pack_archive, pack_keeper,
                      parts_of, run_in_namespace, snapshot, spec_in_temp, tree_on_disk, unix)


# ---- the bytes on disk -------------------------------------------------------------------------------

# Empty files, the copy buffer's size and one more, a file that spans several decode calls, folders
# several levels deep and a name outside ASCII.
TREE = {
    "empty.txt": b"",
    "exact.bin": noise(32768, 1),
    "over.bin": noise(32769, 2),
    "span.bin": noise(300_001, 3),
    "a/empty": b"",
    "a/b/mid.bin": noise(5000, 4),
    "a/b/c/d/e/f/deep.txt": b"deep\n",
    "z/r\u00e9sum\u00e9.txt": "caf\u00e9\n".encode(),
}



def repeated_noise(size, seed):
    return (noise(1 << 16, seed) * (size // (1 << 16) + 1))[:size]


# Enough files for several writers (where the machine has the processors for them), files at the size
# a writer takes and one more, a few of several MiB that the unpacking thread writes itself between
# them, and folders deeper than the launcher holds open on the way.
WRITERS_TREE = {f"s/{i % 7}/{i % 3}/f{i}.txt": noise(i * 97 % 9000, 100 + i) for i in range(400)}
WRITERS_TREE |= {"s/1/at.bin": noise(65536, 5), "s/1/over.bin": noise(65537, 6),
                 "s/big/a.bin": repeated_noise(2 << 20, 7), "s/big/b.bin": repeated_noise((3 << 20) + 1, 8),
                 "s/c.bin": repeated_noise(5 << 20, 9)}
WRITERS_TREE |= {"/".join(f"d{k}" for k in range(level)) + f"/deep{level}.txt": noise(level * 11, level)
                 for level in (1, 15, 16, 17, 24)}


@pytest.mark.parametrize("tree", [TREE, WRITERS_TREE], ids=["small", "writers"])
def test_extracted_tree_equals_source(e2e, target, temp, tmp_path, tree):
    exe, app = pack_keeper(e2e, target, tmp_path, tree)
    with Keeper(e2e, target, exe, temp, tmp_path / "go") as run:
        extracted = tree_on_disk(run.folder)
        source = tree_on_disk(app)
        assert extracted.keys() == source.keys()
        for name in source:
            assert extracted[name] == source[name], name
        assert {n for n, (size, _) in files_of(run.report).items()} == set(source)
    assert run.result.status == 0, run.result
    assert not run.folder.exists()
    assert onefile_entries(temp) == []


def test_repeated_name_later_entry_wins(e2e, target, temp, tmp_path):
    entries = [keeper_entry(target),
               ("dup.txt", b"first, and longer than the second"),
               ("sub\\dup.txt", b"other folder"),
               ("dup.txt", b"second"),
               ("sub\\empty", b""),
               ("sub\\empty", b"not empty any more"),
               ("sub\\full", noise(40000, 5)),
               ("sub\\full", b"", blobs.FILE_ENTRY_LAST)]
    exe = pack_archive(e2e, target, tmp_path, crafted(entries))
    with Keeper(e2e, target, exe, temp, tmp_path / "go") as run:
        extracted = tree_on_disk(run.folder)
    assert run.result.status == 0, run.result
    del extracted[main_name(target)]
    assert extracted == {"dup.txt": b"second", "sub/dup.txt": b"other folder",
                         "sub/empty": b"not empty any more", "sub/full": b""}


def split_name(length, part=200):
    """A backslash-separated name of exactly `length` units, in components of at most `part`."""
    components, left = [], length
    while left > 0:
        take = min(part, left)
        if left - take == 1:
            take -= 1
        components.append("n" * take)
        left -= take + 1
    name = "\\".join(components)
    assert len(name) == length
    return name


@pytest.mark.parametrize("over", [0, 1], ids=["longest-that-fits", "one-unit-more"])
def test_name_length_against_path_limit(e2e, target, temp, tmp_path, over):
    run_dir = temp / "r"
    room = 4094 - len(native_path(target, run_dir))
    long_name = split_name(room + over)
    data = b"at the bound"
    exe = pack_archive(e2e, target, tmp_path, crafted([keeper_entry(target), (long_name, data, blobs.FILE_ENTRY_LAST)]),
                    spec=spec_in_temp(target, "r"))
    long_path = run_dir / long_name.replace("\\", "/")
    if over == 0 and target == "windows":
        # The launcher takes the name, but Wine cannot make folders whose Unix path comes this close
        # to PATH_MAX, so the file's creation is what fails, not the header.
        result = e2e.run(target, exe, temp=temp)
        path = native_path(target, run_dir) + "\\" + long_name
        assert len(path) == 4095
        assert (result.status, result.out, result.err) == (2, "", f"Error, failed to open '{path}' for writing.\n")
    elif over == 0:
        with Keeper(e2e, target, exe, temp, tmp_path / "go") as run:
            assert run.folder == run_dir
            assert long_path.read_bytes() == data
            assert len(native_path(target, long_path)) == 4095
        assert run.result.status == 0, run.result
        assert not run_dir.exists()
    else:
        result = e2e.run(target, exe, temp=temp)
        assert (result.status, result.out, result.err) == (2, HEADER_MESSAGE, ""), result
        assert list(temp.iterdir()) == []


# Files that cannot be created inside our own folder: the create message names the path of the last
# entry, and the folder goes with everything written before.
CREATE_FAILURES = [
    # (id, entries after the main library, targets)
    ("file-where-a-folder-must-be", [("a", b"a file"), ("a\\b", b"x")], ["linux", "windows"]),
    ("folder-where-a-file-must-be", [("d\\x", b"x"), ("d", b"y")], ["linux", "windows"]),
    ("component-longer-than-the-file-system-allows", [("c" * 300, b"x")], ["linux", "windows"]),
    # A "/" in a name is refused with the table (test_safety.py) before anything is made.
]


@pytest.mark.parametrize("target, case", cases_for(CREATE_FAILURES))
def test_file_that_cannot_be_created(e2e, target, temp, tmp_path, case):
    _, files, _ = case
    entries = [(main_name(target), b"main library", 0), *files[:-1], (*files[-1], blobs.FILE_ENTRY_LAST)]
    exe = pack_archive(e2e, target, tmp_path, crafted(entries), spec=spec_in_temp(target, "r"))
    run_dir = temp / "r"
    result = e2e.run(target, exe, temp=temp)
    failing = files[-1][0]
    path = native_path(target, run_dir / failing.replace("\\", "/")) if target == "linux" else \
        native_path(target, run_dir) + "\\" + failing
    assert (result.status, result.out, result.err) == (2, "", f"Error, failed to open '{path}' for writing.\n"), \
        result
    assert list(temp.iterdir()) == []


# ---- the per-run folder ------------------------------------------------------------------------------

OWNER_ONLY = 0o700
# Wine keeps a folder's rights as Unix modes and shows the owner's as SYSTEM's and the user's; the
# launcher itself trusts SYSTEM, which can take any file anyway.
SYSTEM_SID = "S-1-5-18"
ADMINISTRATORS_SID = "S-1-5-32-544"
WRITE_RIGHTS = 0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000 | 0x40000000 | 0x10000000
INHERITED_ACE = 0x10
WINE_INHERITS_NOTHING = ("Wine gives a new file or folder an access list made from its Unix mode, never the entries "
                         "it would inherit; the folders' Unix modes keep everyone else out of the tree")


def ace_list(entry):
    security = entry["security"]
    assert "error" not in security and security["dacl"], security
    return security["dacl"]


def test_per_run_folder_and_files_are_owner_only(e2e, target, temp, tmp_path):
    exe, _ = pack_keeper(e2e, target, tmp_path, {"top.txt": b"t", "a/b/f.txt": b"f", "a/empty": b""},
                         spec=spec_in_temp(target, "new", "deeper", "run"))
    with Keeper(e2e, target, exe, temp, tmp_path / "go") as run:
        report = run.report
        assert run.folder == temp / "new" / "deeper" / "run"
        assert {e["name"] for e in report["entries"]} >= {"top.txt", "a", "a/b", "a/b/f.txt", "a/empty"}
        made = [temp / "new", temp / "new" / "deeper", run.folder]
        if target == "linux":
            for path in [*made, *run.folder.rglob("*")]:
                assert os.lstat(path).st_mode & 0o7777 == OWNER_ONLY, path
        else:
            # The folder: owned by the user, rights for the user alone (SYSTEM and the Administrators, who
            # may take any file, aside), inherited by all.
            assert report["security"]["owner"] == report["user"]
            trusted = {report["user"], SYSTEM_SID, ADMINISTRATORS_SID}
            aces = ace_list(report)
            assert {a["sid"] for a in aces} <= trusted, aces
            assert any(a["sid"] == report["user"] for a in aces), aces
            assert all(a["type"] == 0 and a["flags"] & 3 == 3 for a in aces), aces
            # Nobody else may write anything inside, whoever's rules made its list.
            for entry in report["entries"]:
                for ace in ace_list(entry):
                    assert ace["sid"] in trusted or not ace["mask"] & WRITE_RIGHTS, entry
            for path in made:
                assert os.lstat(path).st_mode & 0o027 == 0, (path, oct(os.lstat(path).st_mode))
            # Every file and folder inside carries the folder's list, inherited, and nothing else.
            inherited = {e["name"]: ace_list(e) for e in report["entries"]
                         if not all(a["flags"] & INHERITED_ACE and a["sid"] == report["user"] for a in ace_list(e))}
            parts_of(target, [("inherited", inherited == {}, inherited)], {"inherited": WINE_INHERITS_NOTHING})
    assert run.result.status == 0, run.result


def full_pipe():
    """A pipe whose buffer is full: whoever writes to it blocks until it is read."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 65536)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end


def wait_until_writing(pid, timeout=60):
    """Waits until the process's main thread sits in write(2) (system call 1 on x86-64)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            call = Path(f"/proc/{pid}/syscall").read_text().split()
        except OSError:
            return False
        if call and call[0] == "1":
            return True
        time.sleep(0.01)
    return False


WINE_SIGNALS = "Wine delivers no console control event to a Windows program for a Unix signal"
# How the interruption ends the parent: death by the signal, or as a console control event ends a
# process (STATUS_CONTROL_C_EXIT).
INTERRUPTED = {"linux": -signal.SIGTERM, "windows": 0xC000013A}


def test_interruption_before_the_folder_is_ours_removes_nothing(e2e, target, temp, tmp_path):
    # The refusal message is held up in a full pipe, so the signal arrives while the launcher has
    # registered its handler but found the folder not to be its own.
    exe, _ = pack_keeper(e2e, target, tmp_path, spec=spec_in_temp(target, "fixed"))
    foreign_folder(temp / "fixed")
    before = snapshot(temp)
    read_end, write_end = full_pipe()
    try:
        process = subprocess.Popen(e2e.command(target, exe, []), env=e2e.environment(target, None, temp),
                                   stdin=subprocess.DEVNULL, stdout=write_end, stderr=write_end)
        os.close(write_end)
        write_end = None
        try:
            assert wait_until_writing(process.pid), "the launcher never reached its message"
            process.send_signal(signal.SIGTERM)
            status = process.wait(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)
    after = snapshot(temp)
    parts_of(target, [("nothing-changed", after == before, after),
                      ("status", status == INTERRUPTED[target], status)], {"status": WINE_SIGNALS})


# ---- removal of the tree after the run ---------------------------------------------------------------

def make_outside(outside):
    """A folder and a file beside the temporary folder that links in the tree point at."""
    outside.mkdir()
    (outside / "keep.txt").write_bytes(b"outside, keep")
    (outside / "sub").mkdir()
    (outside / "sub" / "deeper.txt").write_bytes(b"outside too")
    outside_file = outside.parent / "outside-file.txt"
    outside_file.write_bytes(b"a file outside")
    return outside_file


def deepest(target, folder):
    """Levels of one-letter folders that keep the deepest entry's path within the launcher's bound."""
    return (4090 - len(native_path(target, folder)) - len("\\f")) // 2


# Wine resolves every path component by component, so each call on a deep path costs its depth: a
# tree of 1000 levels takes two minutes to remove there. Several hundred levels still show the walk.
WINE_DEPTH = 300


def plant_deep_tree(target, folder, outside):
    deep = folder
    depth = deepest(target, folder)
    for level in range(depth if target == "linux" else min(depth, WINE_DEPTH)):
        deep = deep / "d"
        deep.mkdir()
        if level % 100 == 0:
            (deep / "f").write_bytes(b"level %d" % level)
    (deep / "f").write_bytes(b"bottom")


def plant_dot_names(target, folder, outside):
    (folder / "...").write_bytes(b"three dots")
    (folder / "..folder").mkdir()
    (folder / "..folder" / "..x").write_bytes(b"dots")


def plant_hidden(target, folder, outside):
    (folder / ".hidden").write_bytes(b"hidden")
    (folder / ".hiddendir").mkdir()
    (folder / ".hiddendir" / "inside").write_bytes(b"x")


def plant_folder_links(target, folder, outside):
    (folder / "dirlink").symlink_to(outside, target_is_directory=True)
    (folder / "uplink").symlink_to("..", target_is_directory=True)
    (folder / "a" / "b").mkdir()
    (folder / "a" / "b" / "deeplink").symlink_to(outside, target_is_directory=True)


def plant_file_link(target, folder, outside):
    (folder / "filelink").symlink_to(outside.parent / "outside-file.txt")


def plant_dangling_link(target, folder, outside):
    (folder / "dangling").symlink_to(outside.parent / "missing")


WINE_LINKS = ("Wine hands the Windows program what a Unix link points to, whose final path lies outside the "
              "tree: the launcher leaves the link, and the per-run folder stays")
# What the application leaves in its folder; the removal must take all of it and nothing outside.
# (id, planting, targets)
PLANTED = [
    ("deep-tree", plant_deep_tree, ["linux", "windows"]),
    ("names-of-dots", plant_dot_names, ["linux", "windows"]),
    ("hidden-entries", plant_hidden, ["linux", "windows"]),
    ("links-to-folders-outside", plant_folder_links, ["linux", "windows"]),
    ("link-to-a-file-outside", plant_file_link, ["linux", "windows"]),
    ("dangling-link", plant_dangling_link, ["linux", "windows"]),
]
# What Wine cannot do with a Unix link in the tree, by the part of the test it breaks.
PLANTED_FAILING_ON_WINDOWS = {
    "links-to-folders-outside": {"removal": WINE_LINKS},
    "link-to-a-file-outside": {"removal": WINE_LINKS},
    "dangling-link": {"removal": "Wine reports a dangling Unix link as missing, so it is never deleted and "
                                 "its folder stays"},
}

OUTSIDE = ({"keep.txt": b"outside, keep", "sub/deeper.txt": b"outside too"}, b"a file outside")


def outside_state(outside, outside_file):
    return tree_on_disk(outside), outside_file.read_bytes() if outside_file.exists() else None


@pytest.mark.parametrize("target, case", cases_for(PLANTED))
def test_removal_takes_the_tree_and_nothing_outside(e2e, target, temp, tmp_path, case):
    _, planting, _ = case
    exe, _ = pack_keeper(e2e, target, tmp_path, {"a/f.txt": b"f"})
    outside = tmp_path / "outside"
    outside_file = make_outside(outside)
    try:
        with Keeper(e2e, target, exe, temp, tmp_path / "go") as run:
            planting(target, run.folder, outside)
        assert run.result.status == 0, run.result
        state, left = outside_state(outside, outside_file), onefile_entries(temp)
        parts_of(target, [("outside", state == OUTSIDE, state), ("removal", left == [], left)],
                 PLANTED_FAILING_ON_WINDOWS.get(case[0], {}))
    finally:
        # A deep tree left behind by a failure would overflow Python's recursion in pytest's clean-up.
        subprocess.run(["rm", "-rf", str(temp)])


def test_removal_on_interruption_stays_inside_the_tree(e2e, target, temp, tmp_path):
    # The handler's thread, or the main thread, whichever comes first, removes the same tree.
    exe, _ = pack_keeper(e2e, target, tmp_path, {"a/f.txt": b"f"})
    outside = tmp_path / "outside"
    go = tmp_path / "go"
    running = e2e.start(target, exe, [f"--keeper-wait={go}"], temp=temp)
    try:
        report = running.wait_report()
        folder = unix(target, report["folder"])
        outside_file = make_outside(outside)
        for planting in (plant_deep_tree, plant_dot_names, plant_hidden, plant_folder_links, plant_file_link,
                         plant_dangling_link):
            planting(target, folder, outside)
        running.signal(signal.SIGTERM)
        go.touch()
        result = running.finish()
    finally:
        go.touch()
        if running.process.poll() is None:
            running.kill()
            running.process.wait()
    try:
        state, left = outside_state(outside, outside_file), onefile_entries(temp)
        parts_of(target, [("outside", state == OUTSIDE, state),
                          ("status", result.status == INTERRUPTED[target], result), ("removal", left == [], left)],
                 {"status": WINE_SIGNALS, "removal": WINE_SIGNALS + "; " + WINE_LINKS})
    finally:
        subprocess.run(["rm", "-rf", str(temp)])


# ---- faults of writing -------------------------------------------------------------------------------

def immutable(temp):
    subprocess.run(["chattr", "+i", str(temp)], check=True)


def file_above(temp):
    (temp / "file").write_bytes(b"a file where a folder must be")


# The temporary folder cannot take the per-run folder: (id, how, spec below {TEMP}, Linux errno,
# Windows error, targets). Root ignores permission bits, so "unwritable" is an immutable folder, a
# read-only mount or a file in the way.
UNWRITABLE = [
    ("immutable-folder", immutable, None, errno.EPERM, 5, ["linux", "windows"]),  # ERROR_ACCESS_DENIED
    ("read-only-mount", "ro", None, errno.EROFS, 5, ["linux", "windows"]),  # Wine: ACCESS_DENIED
    ("file-in-the-way", file_above, ("file", "run"), errno.ENOTDIR, 3, ["linux", "windows"]),  # PATH_NOT_FOUND
]


@pytest.mark.parametrize("target, case", cases_for(UNWRITABLE))
def test_unwritable_temporary_folder(e2e, target, temp, tmp_path, case):
    _, how, below, linux_errno, windows_error, _ = case
    exe, _ = pack_keeper(e2e, target, tmp_path, spec=spec_in_temp(target, *below) if below else None)
    try:
        if how == "ro":
            before = snapshot(temp)
            result = run_in_namespace(e2e, target, exe, temp,
                                      f'mount --bind "{temp}" "{temp}"\nmount -o remount,bind,ro "{temp}"', tmp_path)
        else:
            how(temp)
            before = snapshot(temp)
            result = e2e.run(target, exe, temp=temp)
    finally:
        subprocess.run(["chattr", "-i", str(temp)], capture_output=True)
    assert_system_error(result, linux_errno, windows_error)
    assert snapshot(temp) == before
