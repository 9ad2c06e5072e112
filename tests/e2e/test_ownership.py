"""Whose a folder is: every run holds a lock on the folder it made for as long as anything runs from it,
and a later run removes a folder only when it can take that lock alone. So the folder of a killed run
is reclaimed, a live run's folder is never touched, whatever its process id means here, and an instance
the application started keeps its files until it ends."""

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (LOCK_FILE, cases_for, foreign_folder, onefile_entries, pack_keeper, unix)


def wait_until(condition, seconds=120):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.2)
    return condition()


def test_the_folder_of_a_killed_run_is_removed_by_the_next_run(e2e, target, temp):
    exe = e2e.probe_exe(target)
    running = e2e.start(target, exe, ["--probe-sleep=60000"], temp=temp)
    try:
        folder = unix(target, running.wait_report()["self"]).parent
        running.kill()
        running.process.wait(timeout=30)
    finally:
        running.kill()
        running.finish(timeout=30)
    assert folder.exists() and (folder / LOCK_FILE).exists(), onefile_entries(temp)
    # Under Wine the killed launcher's child ends (and lets go of its lock) once the wineserver has
    # cleaned up after the launcher: until then a later run must leave the folder, and one after it
    # removes it.
    for _ in range(60 if target == "windows" else 1):
        result = e2e.run(target, exe, temp=temp)
        assert result.status == 0, result
        if not folder.exists():
            break
        time.sleep(1)
    assert onefile_entries(temp) == []


def held_by_another_process(path):
    """A folder like a run's, whose lock a process of its own holds: its id means nothing here."""
    path.mkdir(mode=0o700)
    (path / "app.so").write_bytes(b"a live run's library")
    holder = subprocess.Popen(["python3", "-c", (
        "import fcntl, os, sys\n"
        f"fd = os.open({str(path / LOCK_FILE)!r}, os.O_RDWR | os.O_CREAT, 0o600)\n"
        "fcntl.lockf(fd, fcntl.LOCK_SH, 1, 0)\n"
        "print('held', flush=True)\n"
        "sys.stdin.read()\n")], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert holder.stdout.readline() == b"held\n"
    return holder


def abandoned(path):
    path.mkdir(mode=0o700)
    (path / "app.so").write_bytes(b"a killed run's library")
    (path / LOCK_FILE).write_bytes(b"")


def without_lock_file(path):
    path.mkdir(mode=0o700)
    (path / "app.so").write_bytes(b"no lock file: not known to be a run's")


def someone_elses(path):
    foreign_folder(path)
    (path / LOCK_FILE).write_bytes(b"")
    os.chown(path / LOCK_FILE, 65534, 65534)


def open_to_others(path):
    abandoned(path)
    path.chmod(0o777)


# (id, what is made at temp/onefile_<name>, whether the next run removes it, targets)
FOUND = [
    ("abandoned", abandoned, True, ["linux", "windows"]),
    ("lock-held-by-a-process-unknown-here", held_by_another_process, False, ["linux"]),
    ("no-lock-file", without_lock_file, False, ["linux", "windows"]),
    ("another-users", someone_elses, False, ["linux"]),
    ("writable-by-others", open_to_others, False, ["linux"]),
]


@pytest.mark.parametrize("target, case", cases_for(FOUND))
def test_what_a_run_finds_beside_its_folder(e2e, target, temp, case):
    _, make, removed, _ = case
    path = temp / "onefile_999999_1_AbCdEfGhIj_"
    holder = make(path)
    try:
        result = e2e.run(target, e2e.probe_exe(target), temp=temp)
        assert result.status == 0, result
        assert path.exists() != removed
        if not removed:
            assert (path / "app.so").exists() or (path / "theirs.dll").exists()
        assert onefile_entries(temp) == ([] if removed else [path.name])
    finally:
        if holder is not None:
            holder.stdin.close()
            holder.wait(timeout=30)


# A live run in another PID namespace: its folder's name holds an id that means another process here.
def test_a_live_run_in_another_pid_namespace_keeps_its_folder(e2e, temp, tmp_path):
    exe, _ = pack_keeper(e2e, "linux", tmp_path)
    go = tmp_path / "go"
    running = e2e.start("linux", exe, [f"--keeper-wait={go}"], temp=temp,
                        prefix=["unshare", "--pid", "--fork", "--mount-proc"])
    try:
        report = running.wait_report()
        folder = Path(report["folder"])
        assert folder.name.startswith("onefile_1_"), folder
        for _ in range(3):
            result = e2e.run("linux", e2e.probe_exe("linux"), temp=temp)
            assert result.status == 0, result
        assert folder.exists() and (folder / "app.so").exists(), onefile_entries(temp)
    finally:
        go.touch()
        done = running.finish()
    assert done.status == 0, done
    assert onefile_entries(temp) == []


# The launcher returns as the application's process ends; an instance of it that the application
# started through a program that outlives it (so that it is not ended with the application) runs on
# from the folder, which goes once that instance has ended. Linux: the application starts a shell that
# starts the instance and waits for it, then gives it a few seconds to take its lock before it ends.
# Windows: the instance is outside the parent's job and lives on by itself; the removal goes on in a
# process of its own there too (no fork: the launcher's executable started again).
@pytest.mark.parametrize("target", ["linux", "windows"])
def test_an_instance_that_outlives_the_application_keeps_its_files_until_it_ends(e2e, target, temp, tmp_path):
    exe = e2e.probe_exe(target)
    if target == "linux":
        starter = tmp_path / "starter"
        starter.write_text(f"#!/bin/sh\n'{exe}' --probe-tag=holder --probe-sleep=20000 &\nwait\n")
        starter.chmod(0o755)
        args = [f"--probe-start={starter}", "--probe-sleep=5000", "--probe-exit=5"]
    else:
        args = ["--probe-hold=held.txt,20000", "--probe-exit=5"]
    # Its output is not read to the end: the instance holds the same pipes.
    process = subprocess.Popen(e2e.command(target, exe, args), env=e2e.environment(target, None, temp),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        assert process.wait(timeout=60) == 5
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    left = onefile_entries(temp)
    assert len(left) == 1, left
    folder = temp / left[0]
    assert (folder / f"app{'.so' if target == 'linux' else '.dll'}").exists() and (folder / LOCK_FILE).exists()
    assert wait_until(lambda: onefile_entries(temp) == [], 90), onefile_entries(temp)
