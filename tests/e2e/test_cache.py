"""Launchers packed with --cache: the kept folder, made once and complete or not at all, run from in
the launcher's own process later, and never a folder that is not provably ours."""

import os
import shutil
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import (EXE_SUFFIX, LOCK_FILE, build_library, files_of, fnv1a, join, keeper_library, main_name, native_path, noise,
                      parts_of, snapshot, unix)

# Wine runs every process elevated at high integrity and gives no folder's label back, so an elevated
# run there never finds a kept folder labelled for it: it runs from a folder beside it instead.
WINE_ELEVATED = "Wine runs every process elevated and reads back no label: the kept folder is never trusted"
WINE_SIGNALS = "Wine delivers no console control event to a Windows program for a Unix signal"
# Death by the signal, or the status of a console control event (STATUS_CONTROL_C_EXIT).
INTERRUPTED = {"linux": -signal.SIGTERM, "windows": 0xC000013A}

DATA = {"data/greeting.txt": b"hello from the kept folder\n", "data/noise.bin": noise(300_000, 7)}


def cache_spec(target):
    return join(target, "{TEMP}", "bralix", "{PRODUCT}-{ARCHIVE_ID}")


def pack_cached(e2e, target, folder, library="keeper", extra=None, name="app"):
    """An application of one test library and extra files ({name: bytes}), packed with --cache and a
    kept folder below {TEMP}; returns the executable."""
    app = Path(folder) / f"{name}-tree"
    app.mkdir(parents=True)
    shutil.copyfile(build_library(target, library), app / main_name(target))
    for relative, data in {**DATA, **(extra or {})}.items():
        (app / relative).parent.mkdir(parents=True, exist_ok=True)
        (app / relative).write_bytes(data)
    exe = Path(folder) / f"{name}{EXE_SUFFIX[target]}"
    e2e.pack(target, app, exe, "--cache", "--spec", cache_spec(target), main=main_name(target))
    return exe


def kept_folders(temp):
    """The entries of the folder that holds kept folders: the kept ones and any sibling."""
    folder = temp / "bralix"
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


def siblings(temp):
    return [name for name in kept_folders(temp) if any(f".{kind}-" in name for kind in ("partial", "run", "old"))]


def expected_files(extra=None):
    return {name: (len(data), fnv1a(data)) for name, data in {**DATA, **(extra or {})}.items()}


def seen_files(report):
    """What the keeper saw in its folder, without the library and the marker."""
    return {name: entry for name, entry in files_of(report).items()
            if "/" in name or name not in (main_name("linux"), main_name("windows"), ".bralix-cache", LOCK_FILE)}


def test_first_run_keeps_a_complete_folder(e2e, target, temp, tmp_path):
    exe = pack_cached(e2e, target, tmp_path)
    result = e2e.run(target, exe, ["--keeper-exit=7"], temp=temp)
    assert result.status == 7, result
    report = result.reports()[0]
    assert seen_files(report) == expected_files()
    folder = unix(target, report["folder"])
    assert folder.parent == temp / "bralix" and kept_folders(temp) == [folder.name]
    marker = (folder / ".bralix-cache").read_text()
    archive_id = folder.name.rsplit("-", 1)[1]
    assert marker == f"{archive_id} {len(DATA) + 1} {sum(map(len, DATA.values())) + (folder / main_name(target)).stat().st_size}\n"


def test_later_runs_start_no_child_and_unpack_nothing(e2e, target, temp, tmp_path):
    exe = pack_cached(e2e, target, tmp_path, library="probe")
    first = e2e.run(target, exe, ["one"], temp=temp)
    assert first.status == 0, first
    folder = unix(target, first.report()["self"]).parent
    before = snapshot(folder)
    second = e2e.run(target, exe, ["two"], temp=temp)
    assert second.status == 0, second
    report = second.report()
    parts_of(target, [
        ("no-child", report["env"]["BRALIX_ONEFILE_PARENT"] == str(report["pid"]), report["env"]),
        ("same-folder", unix(target, report["self"]).parent == folder, report["self"]),
        ("untouched", snapshot(folder) == before, "the kept folder changed"),
        ("nothing-beside", siblings(temp) == [], kept_folders(temp)),
    ], {"no-child": WINE_ELEVATED, "same-folder": WINE_ELEVATED})


def test_an_application_that_starts_itself_finds_the_same_folder(e2e, target, temp, tmp_path):
    exe = pack_cached(e2e, target, tmp_path, library="probe")
    assert e2e.run(target, exe, temp=temp).status == 0
    result = e2e.run(target, exe, ["--probe-again"], temp=temp)
    assert result.status == 0, result
    outer, inner = result.reports()
    assert unix(target, inner["self"]).parent == unix(target, outer["self"]).parent
    assert inner["env"]["BRALIX_ONEFILE_PARENT"] == outer["env"]["BRALIX_ONEFILE_PARENT"]
    assert siblings(temp) == []


def test_many_first_runs_at_once_leave_one_folder(e2e, target, temp, tmp_path):
    exe = pack_cached(e2e, target, tmp_path)
    with ThreadPoolExecutor(20) as pool:
        results = list(pool.map(lambda i: e2e.run(target, exe, [f"--keeper-exit={i}"], temp=temp, timeout=240),
                                range(20)))
    for i, result in enumerate(results):
        assert result.status == i, result
        assert seen_files(result.reports()[0]) == expected_files(), result
    assert len(kept_folders(temp)) == 1, kept_folders(temp)


def test_two_builds_keep_two_folders_and_do_not_disturb_each_other(e2e, target, temp, tmp_path):
    first = pack_cached(e2e, target, tmp_path / "first")
    second = pack_cached(e2e, target, tmp_path / "second", extra={"data/version.txt": b"2\n"})
    assert e2e.run(target, first, temp=temp).status == 0
    go = tmp_path / "go"
    running = e2e.start(target, first, [f"--keeper-wait={native_path(target, go)}"], temp=temp)
    try:
        held = running.wait_report()
        during = e2e.run(target, second, temp=temp)
    finally:
        go.touch()
    finished = running.finish()
    assert during.status == 0 and finished.status == 0, (during, finished)
    assert seen_files(held) == expected_files()
    assert seen_files(during.reports()[0]) == expected_files({"data/version.txt": b"2\n"})
    assert len(kept_folders(temp)) == 2, kept_folders(temp)
    again = e2e.run(target, first, temp=temp)
    assert seen_files(again.reports()[0]) == expected_files()


def someone_elses_folder(path, outside):
    path.mkdir(mode=0o700)
    (path / "theirs.txt").write_bytes(b"not ours")


def a_file(path, outside):
    path.write_bytes(b"a file where the folder would be")


def a_link_to_a_folder(path, outside):
    outside.mkdir()
    (outside / "data.txt").write_bytes(b"data the link leads to")
    path.symlink_to(outside, target_is_directory=True)


def a_stale_marker(path, outside):
    path.mkdir(mode=0o700)
    (path / ".bralix-cache").write_text("0000000000000000 1 1\n")


@pytest.mark.parametrize("make", [someone_elses_folder, a_file, a_link_to_a_folder, a_stale_marker])
def test_a_folder_that_is_not_ours_is_left_byte_identical(e2e, target, temp, tmp_path, make):
    exe = pack_cached(e2e, target, tmp_path / "build")
    # The folder's name holds the archive id, which the first run shows.
    probe_temp = tmp_path / "probe-temp"
    folder_name = unix(target, e2e.run(target, exe, temp=probe_temp).reports()[0]["folder"]).name
    path, outside = temp / "bralix" / folder_name, tmp_path / "outside"
    path.parent.mkdir(mode=0o700)
    make(path, outside)
    # The folder that holds it gets and loses this run's sibling: only its mtime may change.
    before = (snapshot(path), snapshot(outside) if outside.exists() else None)
    result = e2e.run(target, exe, ["--keeper-exit=5"], temp=temp)
    assert result.status == 5, result
    assert seen_files(result.reports()[0]) == expected_files()
    assert (snapshot(path), snapshot(outside) if outside.exists() else None) == before
    assert siblings(temp) == []


def delete_a_file(folder):
    (folder / "data" / "greeting.txt").unlink()


def truncate_a_file(folder):
    with open(folder / "data" / "noise.bin", "r+b") as file:
        file.truncate(1000)


@pytest.mark.parametrize("damage", [delete_a_file, truncate_a_file])
def test_a_damaged_folder_is_repaired_and_the_application_sees_complete_files(e2e, target, temp, tmp_path,
                                                                              damage):
    exe = pack_cached(e2e, target, tmp_path)
    folder = unix(target, e2e.run(target, exe, temp=temp).reports()[0]["folder"])
    damage(folder)
    result = e2e.run(target, exe, temp=temp)
    assert result.status == 0, result
    report = result.reports()[0]
    assert seen_files(report) == expected_files()
    on_disk = {name: (len(data), fnv1a(data)) for name, data in DATA.items()
               if (folder / name).is_file() for data in [(folder / name).read_bytes()]}
    parts_of(target, [
        ("repaired", on_disk == expected_files(), on_disk),
        ("from-the-folder", unix(target, report["folder"]) == folder, report["folder"]),
        ("nothing-beside", siblings(temp) == [], kept_folders(temp)),
    ], {"repaired": WINE_ELEVATED, "from-the-folder": WINE_ELEVATED})


def pack_big(e2e, target, tmp_path):
    """A --cache launcher with enough to unpack that a signal lands while the sibling is filled."""
    app = tmp_path / "tree"
    app.mkdir()
    shutil.copyfile(keeper_library(target), app / main_name(target))
    (app / "data").mkdir()
    for i in range(4):
        (app / "data" / f"big{i}.bin").write_bytes(noise(64 << 20, i))
    exe = tmp_path / f"big{EXE_SUFFIX[target]}"
    e2e.pack(target, app, exe, "--cache", "--spec", cache_spec(target), "--level", "1", main=main_name(target))
    return exe


def signal_while_filling(e2e, target, exe, temp, number):
    """Starts a first run and sends it the signal once its sibling exists and holds the run's lock;
    returns the Result."""
    running = e2e.start(target, exe, temp=temp)

    def sibling_locked():
        return any(".partial-" in name and (temp / "bralix" / name / LOCK_FILE).exists()
                   for name in kept_folders(temp))

    try:
        deadline = time.monotonic() + 60
        while not sibling_locked() and time.monotonic() < deadline:
            time.sleep(0.005)
        running.signal(number)
        return running.finish()
    finally:
        if running.process.poll() is None:
            running.kill()
            running.process.wait()


def test_an_interrupted_first_run_leaves_no_folder_and_no_sibling(e2e, target, temp, tmp_path):
    result = signal_while_filling(e2e, target, pack_big(e2e, target, tmp_path), temp, signal.SIGTERM)
    parts_of(target, [
        ("status", result.status == INTERRUPTED[target], result),
        ("no-folder-and-no-sibling", kept_folders(temp) == [], kept_folders(temp)),
    ], {"status": WINE_SIGNALS, "no-folder-and-no-sibling": WINE_SIGNALS})


def test_the_sibling_of_a_killed_first_run_is_removed_by_the_next_run(e2e, target, temp, tmp_path):
    exe = pack_big(e2e, target, tmp_path)
    killed = signal_while_filling(e2e, target, exe, temp, signal.SIGKILL)
    assert killed.status == -signal.SIGKILL, killed
    left = siblings(temp)
    assert len(left) == 1 and ".partial-" in left[0], kept_folders(temp)
    result = e2e.run(target, exe, temp=temp)
    assert result.status == 0, result
    assert siblings(temp) == [] and len(kept_folders(temp)) == 1, kept_folders(temp)


def test_a_file_named_like_the_marker_is_refused_at_pack_time(e2e, target, tmp_path):
    app = tmp_path / "tree"
    app.mkdir()
    shutil.copyfile(keeper_library(target), app / main_name(target))
    (app / ".Bralix-Cache").write_bytes(b"the application's own file")
    exe = tmp_path / f"app{EXE_SUFFIX[target]}"
    done = e2e.pack(target, app, exe, "--cache", "--spec", cache_spec(target), main=main_name(target), check=False)
    assert done.returncode == 2 and "marker file '.bralix-cache'" in done.stderr, done.stderr
    assert not exe.exists()
    assert e2e.pack(target, app, exe, main=main_name(target), check=False).returncode == 0


# Every folder a run makes holds the launcher's lock file at its top, kept or not.
@pytest.mark.parametrize("name", [".bralix-lock", ".BRALIX-LOCK-new"])
@pytest.mark.parametrize("cache", [False, True], ids=["per-run", "kept"])
def test_a_file_named_like_the_lock_file_is_refused_at_pack_time(e2e, target, tmp_path, name, cache):
    app = tmp_path / "tree"
    app.mkdir()
    shutil.copyfile(keeper_library(target), app / main_name(target))
    (app / name).write_bytes(b"the application's own file")
    exe = tmp_path / f"app{EXE_SUFFIX[target]}"
    options = ["--cache", "--spec", cache_spec(target)] if cache else []
    done = e2e.pack(target, app, exe, *options, main=main_name(target), check=False)
    assert done.returncode == 2 and "lock file '.bralix-lock'" in done.stderr, done.stderr
    assert not exe.exists()
