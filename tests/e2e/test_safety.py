"""What the launcher must never do to the machine: use a folder it did not just make, go where a "."
or ".." leads, leave anything behind after a failure or an interruption, write an archive name
outside its folder, or start instances without end.

Fixed folders, which the packer refuses, are linked through the harness (spec=)."""

import errno
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import blobs
from conftest import (ABORT_STATUS, BUILD, CTRL_C_EXIT_UNDER_WINE, DECODE_MESSAGE, DEFAULT_SPEC, EXE_SUFFIX,
                      HEADER_MESSAGE, TARGETS, WINE_TEMP_VARIABLE, WINEPREFIX, Keeper, assert_system_error, cases_for,
                      crafted, foreign_folder, join, main_name, native_path, noise, nobody_temp, onefile_entries,
                      pack_archive, pack_keeper, run_in_namespace, snapshot, spec_in_temp, windows_path)

BOTH = TARGETS
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def probe_with_spec(e2e, target, folder, spec):
    folder = Path(folder)
    exe = folder / f"probe{EXE_SUFFIX[target]}"
    e2e.pack(target, e2e.app_dir(target, folder / "app"), exe, spec=spec)
    return exe


def spec_error(spec):
    return f"Error, couldn't runtime expand spec '{spec}'.\n"


# ---- the per-run folder is always new ----------------------------------------------------------------

def empty_folder(path):
    path.mkdir(mode=0o700)


def folder_with_files(path):
    path.mkdir(mode=0o700)
    (path / "app.so").write_bytes(b"planted library")
    (path / "sub").mkdir()
    (path / "sub" / "data.txt").write_bytes(b"planted data")


def file_of_that_name(path):
    path.write_bytes(b"a file of that name")


def link_to_a_folder(path):
    elsewhere = path.parent / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    (elsewhere / "keep.txt").write_bytes(b"not ours to touch")
    path.symlink_to(elsewhere, target_is_directory=True)


def dangling_link(path):
    path.symlink_to(path.parent / "missing", target_is_directory=True)


def folder_open_to_everyone(path):
    folder_with_files(path)
    path.chmod(0o1777)


# Whatever stands at the per-run folder's path, ours or not: (id, make, targets).
EXISTING = [
    ("empty-folder-of-ours", empty_folder, BOTH),
    ("folder-of-ours-with-files", folder_with_files, BOTH),
    ("file", file_of_that_name, BOTH),
    ("link-to-a-folder", link_to_a_folder, BOTH),
    ("dangling-link", dangling_link, BOTH),
    ("folder-of-another-user", foreign_folder, BOTH),
    ("folder-writable-by-everyone", folder_open_to_everyone, BOTH),
]


@pytest.mark.parametrize("target, case", cases_for(EXISTING))
def test_anything_at_the_folder_path_is_refused_and_left_alone(e2e, target, temp, tmp_path, case):
    _, make, _ = case
    exe = probe_with_spec(e2e, target, tmp_path, spec_in_temp(target, "fixed"))
    make(temp / "fixed")
    before = snapshot(temp)
    result = e2e.run(target, exe, temp=temp)
    assert_system_error(result, errno.EEXIST, 183)  # ERROR_ALREADY_EXISTS
    assert result.reports() == [], "no child may start"
    assert snapshot(temp) == before


def plant_beside(folder):
    (folder.parent / "other.txt").write_bytes(b"left by someone else during the run")


# Removal takes the folder and the ancestors this run made, while they are empty: (id, path of the
# per-run folder below the temporary folder, what stood there before, what is planted during the run,
# what is left afterwards, targets).
ANCESTORS = [
    ("all-made-by-the-run", ("new", "deeper", "run"), [], None, set(), BOTH),
    ("existing-ancestors-stay", ("mine", "empty", "run"), ["mine/empty", "mine/keep.txt"], None,
     {"mine", "mine/empty", "mine/keep.txt"}, BOTH),
    ("made-ancestor-holding-another-file-stays", ("new", "deeper", "run"), [], plant_beside,
     {"new", "new/deeper", "new/deeper/other.txt"}, BOTH),
]


@pytest.mark.parametrize("target, case", cases_for(ANCESTORS))
def test_removal_takes_only_what_the_run_made(e2e, target, temp, tmp_path, case):
    _, below, existing, plant, left, _ = case
    for name in existing:
        path = temp / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.mkdir(mode=0o700) if not name.endswith(".txt") else path.write_bytes(b"keep")
    exe, _ = pack_keeper(e2e, target, tmp_path, spec=spec_in_temp(target, *below))
    with Keeper(e2e, target, exe, temp, tmp_path / "go") as run:
        assert run.folder == temp.joinpath(*below)
        if plant:
            plant(run.folder)
    assert run.result.status == 0, run.result
    assert {p.relative_to(temp).as_posix() for p in temp.rglob("*")} == left


def test_twenty_runs_at_once(e2e, target, temp):
    exe = e2e.probe_exe(target)
    runs = [e2e.start(target, exe, ["--probe-sleep=300"], temp=temp) for _ in range(20)]
    results = [run.finish(timeout=300) for run in runs]
    assert [r.status for r in results] == [0] * 20, [str(r) for r in results if r.status]
    assert len({r.report()["self"] for r in results}) == 20
    assert onefile_entries(temp) == []


# ---- the spec is checked as expanded --------------------------------------------------------------------

# (id, spec or None for the default, TMPDIR below the scratch folder or None, targets). A "." or ".."
# reached through TMPDIR is Linux only: Wine folds them in TEMP before the launcher sees it.
SPEC_ERRORS = [
    ("dot-dot-in-the-spec", ("{TEMP}", "a", "..", "run_{PID}"), None, BOTH),
    ("dot-in-the-spec", ("{TEMP}", ".", "run_{PID}"), None, BOTH),
    ("dot-dot-ending-the-spec", ("{TEMP}", "a_{PID}", ".."), None, BOTH),
    ("dot-dot-through-TMPDIR", None, "a/../b", ["linux"]),
    ("dot-through-TMPDIR", None, "./b", ["linux"]),
    ("dot-dot-ending-TMPDIR", None, "b/..", ["linux"]),
]


@pytest.mark.parametrize("target, case", cases_for(SPEC_ERRORS))
def test_dot_components_end_the_run_before_anything_is_made(e2e, target, temp, tmp_path, case):
    # Every path in play lies inside the scratch folder, so a launcher that went along would stay there.
    _, parts, below, _ = case
    spec = join(target, *parts) if parts else DEFAULT_SPEC[target]
    exe = probe_with_spec(e2e, target, tmp_path / "bin", spec) if parts else e2e.probe_exe(target)
    (temp / "a").mkdir()
    env = {"TMPDIR": f"{temp}/{below}"} if below else None
    before = snapshot(temp)
    result = e2e.run(target, exe, temp=temp, env=env)
    assert (result.status, result.out, result.err) == (ABORT_STATUS[target], "", spec_error(spec)), result
    assert snapshot(temp) == before


def test_temporary_folder_too_long_for_the_path_buffer(e2e, tmp_path, open_folder):
    # Such a TMPDIR once counted as empty and put the folder at the root. Two runs that cannot write
    # there even so: a spec that would land beside the executable, run as root, and the default spec
    # run as nobody, who cannot write to the root. The folder itself lies in the scratch folder.
    long_temp = str(open_folder / ("t" * 4999))
    beside = join("linux", "{PROGRAM_DIR}", "x{TEMP}", "run_{PID}")
    exe = probe_with_spec(e2e, "linux", tmp_path / "bin", beside)
    result = e2e.run("linux", exe, temp=tmp_path / "temp", env={"TMPDIR": long_temp})
    assert (result.status, result.out, result.err) == (-signal.SIGABRT, "", spec_error(beside)), result
    assert sorted(p.name for p in exe.parent.iterdir()) == ["app", exe.name]

    shared = open_folder / f"probe{EXE_SUFFIX['linux']}"
    shutil.copyfile(e2e.probe_exe("linux"), shared)
    shared.chmod(0o755)
    at_root = sorted(p.name for p in Path("/").iterdir())
    result = e2e.run("linux", shared, temp=nobody_temp(open_folder), env={"TMPDIR": long_temp}, prefix=NOBODY)
    assert (result.status, result.out, result.err) == (-signal.SIGABRT, "", spec_error(DEFAULT_SPEC["linux"])), \
        result
    assert sorted(p.name for p in Path("/").iterdir()) == at_root


# TMPDIR lengths (units) from where the per-run folder and the main library's name under it no longer
# fit the 4,096-unit path buffer, whatever the process id, to where the temporary folder itself does
# not: each is the spec error, never another message or an abnormal end without one.
JUST_TOO_LONG = [4060, 4062, 4068, 4075, 4090, 4095]


@pytest.mark.parametrize("length", JUST_TOO_LONG)
def test_temporary_folder_just_too_long_is_the_spec_error(e2e, temp, length):
    long_temp = str(temp)
    while len(long_temp) + 201 < length:
        long_temp += "/" + "t" * 200
    long_temp += "/" + "u" * (length - len(long_temp) - 1)
    assert len(long_temp) == length
    result = e2e.run("linux", e2e.probe_exe("linux"), temp=temp, env={"TMPDIR": long_temp})
    assert (result.status, result.out, result.err) == (-signal.SIGABRT, "", spec_error(DEFAULT_SPEC["linux"])), \
        result
    assert list(temp.iterdir()) == []


def test_windows_temporary_folder_longer_than_the_system_gives(e2e, temp):
    # Windows hands out a temporary folder of at most MAX_PATH units, far below the path buffer: a
    # longer TEMP is one the launcher cannot have, and the run ends as for one that does not fit.
    long_temp = windows_path(temp) + "\\" + "t" * 300
    before = snapshot(temp)
    result = e2e.run("windows", e2e.probe_exe("windows"), temp=temp, env={WINE_TEMP_VARIABLE: long_temp})
    assert (result.status, result.out, result.err) == (ABORT_STATUS["windows"], "",
                                                       spec_error(DEFAULT_SPEC["windows"])), result
    assert snapshot(temp) == before


# ---- a failed run leaves nothing behind -----------------------------------------------------------------

def fail_cut_stream(e2e, target, tmp_path, temp):
    data = e2e.library(target, "probe").read_bytes() + noise(400_000, 21)
    table = blobs.record(main_name(target), len(data), blobs.FILE_ENTRY_LAST)
    exe = pack_archive(e2e, target, tmp_path, blobs.blob(table, blobs.zstd(data)[:-5000]))
    result = e2e.run(target, exe, temp=temp)
    assert (result.status, result.out, result.err) == (2, DECODE_MESSAGE, ""), result
    return onefile_entries(temp)


def fail_uncreatable_file(e2e, target, tmp_path, temp):
    entries = [(main_name(target), e2e.library(target, "probe").read_bytes(), 0), ("a", b"a file"),
               ("a\\b", b"needs a folder a", blobs.FILE_ENTRY_LAST)]
    exe = pack_archive(e2e, target, tmp_path, crafted(entries))
    result = e2e.run(target, exe, temp=temp)
    assert (result.status, result.out) == (2, ""), result
    assert result.err.startswith("Error, failed to open '") and result.err.endswith("' for writing.\n"), result
    return onefile_entries(temp)


def fail_full_disk(e2e, target, tmp_path, temp):
    app = e2e.app_dir(target, tmp_path / "app", extra={"big.bin": noise(1 << 20, 22)})
    exe = tmp_path / f"big{EXE_SUFFIX[target]}"
    e2e.pack(target, app, exe)
    listing = tmp_path / "left.txt"
    result = run_in_namespace(e2e, target, exe, temp, f'mount -t tmpfs -o size=256k tmpfs "{temp}"', tmp_path,
                              after=f'ls -A "{temp}" > "{listing}"')
    assert_system_error(result, errno.ENOSPC, 112)  # ERROR_DISK_FULL
    return listing.read_text().split()


def fail_child_start(e2e, target, tmp_path, temp, open_folder):
    # Nobody may have two tasks: the parent and its signal thread. Root is exempt from the limit.
    exe = open_folder / "probe"
    shutil.copyfile(e2e.probe_exe(target), exe)
    exe.chmod(0o755)
    temp = nobody_temp(open_folder)
    result = e2e.run(target, exe, temp=temp, prefix=["prlimit", "--nproc=2", "--", *NOBODY])
    assert (result.status, result.out) == (2, ""), result
    assert result.err == f"Error, couldn't launch child ([Error {errno.EAGAIN}] {os.strerror(errno.EAGAIN)})\n", \
        result
    return onefile_entries(temp)


# (id, fail(e2e, target, tmp_path, temp) -> names left in the temporary folder, targets)
FATAL_PATHS = [
    ("cut-stream", fail_cut_stream, BOTH),
    ("file-that-cannot-be-created", fail_uncreatable_file, BOTH),
    ("full-disk", fail_full_disk, BOTH),
    # Windows: test_windows_child_that_cannot_start_leaves_nothing, below, with a large archive.
    ("child-that-cannot-start", fail_child_start, ["linux"]),
]


@pytest.mark.parametrize("target, case", cases_for(FATAL_PATHS))
def test_fatal_path_after_the_folder_exists_leaves_nothing(e2e, target, temp, tmp_path, case, request):
    _, fail, _ = case
    extra = [request.getfixturevalue("open_folder")] if fail is fail_child_start else []
    assert fail(e2e, target, tmp_path, temp, *extra) == []


# Components of 100 units on Windows: Wine resolves a path component by component, so thousands of
# one-letter levels would take minutes. Wine stops at its Unix path limit, about 4,050 units, short of
# the launcher's 4,096: there the tree is as deep as Wine lets it be.
DEEP = {"linux": "3000,1", "windows": "5000,100"}
DEEPEST_AT_LEAST = {"linux": 4097, "windows": 4000}


def test_tree_deeper_than_the_path_buffers_is_removed(e2e, target, temp):
    try:
        result = e2e.run(target, e2e.probe_exe(target), [f"--probe-deep={DEEP[target]}", "--probe-exit=7"],
                         temp=temp, timeout=300)
        deep = [line for line in result.out.splitlines() if line.startswith('{"event":"deep"')]
        assert len(deep) == 1, result
        assert int(deep[0].split('"length":')[1].rstrip("}")) >= DEEPEST_AT_LEAST[target], deep
        assert result.status == 7, result
        assert onefile_entries(temp) == []
    finally:
        subprocess.run(["rm", "-rf", str(temp)])


# ---- archive names ------------------------------------------------------------------------------------

# (id, name, targets): each would write outside the per-run folder or to a device.
BAD_NAMES = [
    ("parent", "..\\x", BOTH),
    ("parent-twice", "..\\..\\x", BOTH),
    ("parent-inside", "a\\..\\..\\x", BOTH),
    ("dot", ".", BOTH),
    ("dot-inside", "a\\.\\b", BOTH),
    ("empty-component", "a\\\\b", BOTH),
    ("trailing-separator", "a\\", BOTH),
    ("leading-separator", "\\x", BOTH),
    ("slash", "/x", BOTH),
    ("slash-parent", "a/../../x", BOTH),
    ("drive-relative", "C:x", BOTH),
    ("long-form-drive", "\\\\?\\C:\\x", BOTH),
    ("colon", "x:y", BOTH),
    # On Linux CON is a name like any other.
    ("device", "CON", ["windows"]),
    ("device-with-extension", "sub\\nul.txt", ["windows"]),
]


# A launcher that keeps its folder reads the table without the name rules while it looks for a whole
# kept folder; it must apply them all the same before it unpacks.
@pytest.mark.parametrize("kept", [False, True], ids=["per-run", "kept"])
@pytest.mark.parametrize("target, case", cases_for(BAD_NAMES))
def test_dangerous_archive_name_is_refused_before_anything_is_written(e2e, target, tmp_path, case, kept):
    _, name, _ = case
    entries = [(main_name(target), e2e.library(target, "probe").read_bytes(), 0),
               (name, b"must not be written", blobs.FILE_ENTRY_LAST)]
    options = ["--cache", "--spec", join(target, "{TEMP}", "kept", "{PRODUCT}-{ARCHIVE_ID}")] if kept else []
    exe = pack_archive(e2e, target, tmp_path, crafted(entries), *options)
    box = tmp_path / "box"
    temp = box / "a" / "temp"
    temp.mkdir(parents=True)
    drive_c = WINEPREFIX / "drive_c" / "x"
    before = snapshot(box)
    result = e2e.run(target, exe, temp=temp)
    assert (result.status, result.out, result.err) == (2, HEADER_MESSAGE, ""), result
    assert snapshot(box) == before
    if target == "windows":
        assert not drive_c.exists()


# ---- interruption during unpacking --------------------------------------------------------------------

@pytest.fixture(scope="module")
def big_exe(e2e, tmp_path_factory):
    """The probe with 100 MiB of incompressible files, so that unpacking takes a while."""
    folder = tmp_path_factory.mktemp("big")
    files = {f"f{i:03}.bin": noise(256 * 1024, 100 + i) for i in range(400)}
    exe = folder / "big"
    e2e.pack("linux", e2e.app_dir("linux", folder / "app", extra=files), exe, "--level", "1")
    shutil.rmtree(folder / "app")
    return exe


def files_unpacked(temp):
    folders = onefile_entries(temp)
    try:
        return len(os.listdir(temp / folders[0])) if folders else -1
    except FileNotFoundError:
        return -1


# (signal, files unpacked before it is sent; -1: at once)
INTERRUPTIONS = [(signal.SIGTERM, -1), (signal.SIGINT, 0), (signal.SIGHUP, 1), (signal.SIGTERM, 100),
                 (signal.SIGQUIT, 250), (signal.SIGINT, 350)]


@pytest.mark.parametrize("number, after", INTERRUPTIONS, ids=[f"{signal.Signals(n).name}-after-{a}"
                                                            for n, a in INTERRUPTIONS])
def test_interruption_during_unpacking(e2e, temp, big_exe, number, after):
    running = e2e.start("linux", big_exe, ["--probe-sleep=60000"], temp=temp)
    try:
        while files_unpacked(temp) < after and running.process.poll() is None:
            time.sleep(0.001)
        running.signal(number)
        result = running.finish(timeout=60)
    finally:
        if running.process.poll() is None:
            running.kill()
    assert result.status == -number, result
    assert "Error" not in result.out + result.err, result
    assert result.reports() == [], "the signal must land while unpacking"
    assert list(temp.iterdir()) == []


@pytest.fixture(scope="module")
def big_console_exe(e2e, tmp_path_factory):
    """The same for Windows, as a console program unpacking into {TEMP}\\fixed, so that a file's path
    is known before it is written."""
    folder = tmp_path_factory.mktemp("big-windows")
    files = {f"f{i:03}.bin": noise(256 * 1024, 100 + i) for i in range(400)}
    exe = folder / "big.exe"
    e2e.pack("windows", e2e.app_dir("windows", folder / "app", extra=files), exe, "--level", "1", "--console",
             spec=spec_in_temp("windows", "fixed"))
    shutil.rmtree(folder / "app")
    return exe


# Windows: Ctrl+C typed at the launcher's console (winstart's own, the one event Wine delivers) once
# a given file has been created.
@pytest.mark.parametrize("after", [0, 100, 350], ids=lambda n: f"at-f{n:03}")
def test_ctrl_c_during_unpacking_on_windows(e2e, temp, big_console_exe, after):
    typed_at = windows_path(temp / "fixed" / f"f{after:03}.bin")
    result = e2e.run("windows", big_console_exe, ["--probe-sleep=60000"], temp=temp, timeout=120, winstart=True,
                     winstart_options=[f"--ctrl-c-on={typed_at}"])
    assert result.status == CTRL_C_EXIT_UNDER_WINE, result
    assert "Error" not in result.out + result.err, result
    assert result.reports() == [], "the event must land while unpacking"
    assert list(temp.iterdir()) == []


START_FAILURE = re.compile(r"^Error, couldn't launch child \(\[Error (\d+)\] (.+)\)\n$")


# Windows: the launcher's own file, removed from the Unix side while the launcher unpacks, is gone
# when it starts its child, so CreateProcessW really fails (the file is not found). The file goes as
# soon as the first file of the archive is out; a launcher that had unpacked everything by then runs
# as usual, and is tried again.
def test_windows_child_that_cannot_start_leaves_nothing(e2e, temp, tmp_path, big_console_exe):
    for attempt in range(5):
        exe = tmp_path / f"gone{attempt}.exe"
        shutil.copyfile(big_console_exe, exe)
        running = e2e.start("windows", exe, ["--probe-exit=7"], temp=temp)
        try:
            while not (temp / "fixed" / "f000.bin").exists() and running.process.poll() is None:
                time.sleep(0.001)
            exe.unlink()
            result = running.finish(timeout=120)
        finally:
            if running.process.poll() is None:
                running.kill()
        assert list(temp.iterdir()) == [], result
        if result.reports():
            assert result.status == 7, result
            continue
        assert (result.status, result.out) == (2, ""), result
        line = START_FAILURE.match(result.err)
        assert line and int(line.group(1)) in (2, 3), result  # ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
        return
    pytest.fail("the launcher had always started its child before its file was removed")


# ---- PID 1 of a PID namespace ------------------------------------------------------------------------

def launcher_in_namespace(unshare_pid, timeout=30):
    """The host id of the launcher that `unshare --fork` started."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        children = Path(f"/proc/{unshare_pid}/task/{unshare_pid}/children").read_text().split()
        if children:
            return int(children[0])
        time.sleep(0.01)
    pytest.fail("unshare started no launcher")


# As PID 1 the launcher cannot die by a signal, so it ends with 128 + the signal its application died
# of; unshare hands on an exit status as it is and a death by a signal as that signal. An application
# that ignores the signal decides alone: it runs to its end, and the launcher ends with its status.
# (id, probe arguments, status, the application ran to its end)
PID_1_TERM = [
    ("child-ends-of-it", ["--probe-sleep=60000"], 143, False),
    ("child-ignores-it", ["--probe-ignore", "--probe-sleep=3000", "--probe-exit=7"], 7, True),
]


@pytest.mark.parametrize("args, status, ended", [c[1:] for c in PID_1_TERM], ids=[c[0] for c in PID_1_TERM])
def test_sigterm_to_pid_1_ends_as_the_application_ended(e2e, temp, args, status, ended):
    running = e2e.start("linux", e2e.probe_exe("linux"), args, temp=temp,
                        prefix=["unshare", "--pid", "--fork", "--mount-proc"])
    try:
        assert running.wait_report()["pid"] != 1
        os.kill(launcher_in_namespace(running.pid), signal.SIGTERM)
        result = running.finish(timeout=60)
    finally:
        if running.process.poll() is None:
            running.kill()
    assert result.status == status, result
    assert "Error" not in result.err, result
    assert result.ended() == ended, result
    assert onefile_entries(temp) == []


def zombies_of(pid):
    found = []
    for child in Path(f"/proc/{pid}/task/{pid}/children").read_text().split():
        try:
            if Path(f"/proc/{child}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z":
                found.append(int(child))
        except FileNotFoundError:
            pass
    return found


# As PID 1 the launcher inherits every process whose parent ended: background jobs that the
# application's short-lived shells leave behind. Each is reaped when it ends, as an init does, while
# the application runs on; the launcher still ends with the application's status.
def test_pid_1_reaps_the_orphans_it_inherits(e2e, temp, tmp_path):
    marks = tmp_path / "marks"
    marks.mkdir()
    script = tmp_path / "leave-jobs"
    script.write_text("#!/bin/sh\nfor n in 1 2 3 4 5 6 7 8 9 10; do (sleep 0.5; touch \"$MARKS/$n\") & done\nexit 0\n")
    script.chmod(0o755)
    running = e2e.start("linux", e2e.probe_exe("linux"), [f"--probe-start={script}", "--probe-stdin", "--probe-exit=4"],
                        temp=temp, stdin=True, env={"MARKS": str(marks)},
                        prefix=["unshare", "--pid", "--fork", "--mount-proc"])
    try:
        running.wait_report()
        launcher = launcher_in_namespace(running.pid)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and (len(list(marks.iterdir())) < 10 or zombies_of(launcher)):
            time.sleep(0.05)
        assert len(list(marks.iterdir())) == 10, "the jobs never ran"
        assert zombies_of(launcher) == [], "ended jobs were left unreaped"
        result = running.finish(timeout=60)
    finally:
        if running.process.poll() is None:
            running.kill()
    assert (result.status, result.ended(), result.err) == (4, True, ""), result
    assert onefile_entries(temp) == []


# ---- nesting ------------------------------------------------------------------------------------------

LAUNCH_FAILURE = r"^Error, couldn't launch child \(\[Error (\d+)\] .+\)\n$"


# Instances started with ids under which a child may not read its parent's path: (id, the copy's mode,
# setpriv's ids, whether the path is surely hidden). Real and effective users that differ make the
# process undumpable, and its /proc entry closed, on every kernel. An execute-only file run by another
# user does so on most, but not on every one (this machine's shows such a process's path), so there
# the one thing sure is that no chain of instances is started.
# Real and effective users that differ at the start are also more privilege than the caller's: the
# launcher refuses at once, before any instance could be started.
PRIVILEGE_REFUSAL = (r"^Error, refusing to run with more privilege than its caller \(\[Error 1\] "
                     r"Operation not permitted\)\n$")

HIDDEN_PARENT = [
    ("real-and-effective-user-differ", 0o755, ["--ruid=65534", "--euid=65533", "--regid=65534"], True),
    ("execute-only-file-run-by-another-user", 0o711, ["--reuid=65534", "--regid=65534"], False),
]


@pytest.mark.parametrize("mode, ids, hidden", [c[1:] for c in HIDDEN_PARENT], ids=[c[0] for c in HIDDEN_PARENT])
def test_child_that_cannot_read_its_parents_path_starts_no_chain(e2e, open_folder, mode, ids, hidden):
    # The process limit only guards the machine against an endless chain; reaching it would fail with
    # EAGAIN, which the test tells apart. Real and effective users that differ make the C library drop
    # TMPDIR, so the folder is named in full: a launcher that went on would stay in the scratch folder.
    temp = nobody_temp(open_folder, uid=65533 if "--euid=65533" in ids else 65534)
    exe = probe_with_spec(e2e, "linux", open_folder / "bin", join("linux", str(temp), "onefile_{PID}_{RANDOM}"))
    os.chown(exe, 0, 0)
    exe.chmod(mode)
    result = e2e.run("linux", exe, temp=temp,
                     prefix=["prlimit", "--nproc=16", "--", "setpriv", *ids, "--clear-groups"])
    if re.match(PRIVILEGE_REFUSAL, result.err):
        assert (result.status, result.out, hidden) == (2, "", True), result
    elif (line := re.match(LAUNCH_FAILURE, result.err)) or hidden:
        assert (result.status, result.out) == (2, ""), result
        assert line, result
        assert int(line.group(1)) != errno.EAGAIN, "instances were started until the process limit"
        assert result.reports() == []
    else:
        assert result.status == 0, result
        assert result.report()["env"]["BRALIX_ONEFILE_PARENT"] != str(result.report()["pid"])
    assert onefile_entries(temp) == []


# Reached at its own long path, or through a short link to it (Linux): either way the path the child
# would have to read is 2048 units or longer. (id, the path is reached through a link, targets)
LONG_OWN_PATHS = [("at-its-path", False, BOTH), ("through-a-short-link", True, ["linux"])]
NAME_TOO_LONG = {"linux": errno.ENAMETOOLONG, "windows": 206}  # ERROR_FILENAME_EXCED_RANGE


@pytest.mark.parametrize("target, case", cases_for(LONG_OWN_PATHS))
def test_launcher_at_a_path_too_long_for_its_child_stops(e2e, target, temp, tmp_path, case):
    _, through_link, _ = case
    folder = tmp_path
    while len(native_path(target, folder)) < 2048:
        folder = folder / ("d" * 200)
    folder.mkdir(parents=True)
    exe = folder / f"probe{EXE_SUFFIX[target]}"
    shutil.copyfile(e2e.probe_exe(target), exe)
    exe.chmod(0o755)
    started = exe
    if through_link:
        started = tmp_path / "short"
        started.symlink_to(exe)
    result = e2e.run(target, started, temp=temp)
    line = re.match(LAUNCH_FAILURE, result.err)
    assert (result.status, result.out) == (2, "") and line, result
    assert int(line.group(1)) == NAME_TOO_LONG[target], result
    assert list(temp.iterdir()) == []


DEPTH_MESSAGE = "Error, couldn't launch child: 16 launchers are nested already (BRALIX_ONEFILE_DEPTH).\n"


def test_parent_at_the_depth_limit_stops(e2e, target, temp):
    result = e2e.run(target, e2e.probe_exe(target), [], env={"BRALIX_ONEFILE_DEPTH": "16"}, temp=temp)
    assert (result.status, result.out, result.err) == (2, "", DEPTH_MESSAGE), result
    assert list(temp.iterdir()) == []


# (inherited depth, the outer application's depth, the nested one's, or None when the nested launcher
# must stop at the limit)
NESTING = [(None, "1", "2"), ("5", "6", "7"), ("15", "16", None)]


@pytest.mark.parametrize("inherited, outer_depth, inner_depth", NESTING,
                         ids=[f"from-{n[0] or 'none'}" for n in NESTING])
def test_nested_launcher_counts_the_depth(e2e, target, temp, inherited, outer_depth, inner_depth):
    exe = e2e.probe_exe(target)
    result = e2e.run(target, exe, [f"--probe-nest={native_path(target, exe)}"],
                     env={"BRALIX_ONEFILE_DEPTH": inherited}, temp=temp)
    reports = result.reports()
    assert reports[0]["tag"] == "" and reports[0]["env"]["BRALIX_ONEFILE_DEPTH"] == outer_depth, result
    if inner_depth is None:
        assert result.status == 2 and len(reports) == 1, result
        assert result.err == DEPTH_MESSAGE, result
    else:
        assert result.status == 0 and len(reports) == 2, result
        inner = reports[1]
        assert inner["tag"] == "nested" and inner["env"]["BRALIX_ONEFILE_DEPTH"] == inner_depth
        assert inner["env"]["BRALIX_ONEFILE_PARENT"] != reports[0]["env"]["BRALIX_ONEFILE_PARENT"]
        assert inner["self"] != reports[0]["self"]
    assert onefile_entries(temp) == []


# Ways a launcher gets more privilege than its caller: (id, the file's mode, capabilities given to the
# file, who runs it). Root gains nothing from file capabilities, so another user runs that one.
PRIVILEGED = [
    ("setuid", 0o4755, None, []),
    ("setgid", 0o2755, None, []),
    ("file-capabilities", 0o755, "cap_net_bind_service=ep", NOBODY),
]


# A setuid launcher runs with its owner's rights on an environment its caller chose: it stops before it
# reads anything. The C library drops TMPDIR for it, so its folder is named in full, in the scratch
# folder, where a launcher that went on would be seen.
@pytest.mark.parametrize("mode, capabilities, runner", [c[1:] for c in PRIVILEGED], ids=[c[0] for c in PRIVILEGED])
def test_privileged_launcher_refuses_to_run(e2e, open_folder, mode, capabilities, runner):
    temp = open_folder / "temp"
    temp.mkdir()
    temp.chmod(0o777)
    exe = probe_with_spec(e2e, "linux", open_folder / "bin", join("linux", str(temp), "onefile_{PID}_{RANDOM}"))
    os.chown(exe, 65534, 65534)
    exe.chmod(mode)
    if capabilities:
        subprocess.run(["setcap", capabilities, str(exe)], check=True)
    result = e2e.run("linux", exe, temp=temp, prefix=runner)
    assert (result.status, result.out) == (2, ""), result
    assert re.match(PRIVILEGE_REFUSAL, result.err), result
    assert list(temp.iterdir()) == []


# ---- started through the dynamic loader -------------------------------------------------------------

def test_launcher_started_through_the_dynamic_loader_runs_none_of_its_arguments(e2e, temp, tmp_path):
    # The loader is then the process's own file: a launcher that started it again as its child would
    # have it run the first argument as a program.
    loader = Path("/lib64/ld-linux-x86-64.so.2")
    assert loader.exists(), "the x86-64 dynamic loader is missing"
    injected = tmp_path / "injected"
    result = e2e.run("linux", e2e.probe_exe("linux"), ["/bin/touch", str(injected)], temp=temp,
                     prefix=[str(loader)])
    assert (result.status, result.out, result.err) == (
        2, "", "Error, started through the dynamic loader; run the program itself.\n"), result
    assert not injected.exists()
    assert list(temp.iterdir()) == []


# ---- a way that nobody else can change ------------------------------------------------------------------

def folder_of(path, mode, uid=0):
    path.mkdir()
    path.chmod(mode)
    os.chown(path, uid, 0)


# What stands at {TEMP}/shared (and below it) before a run whose folder is {TEMP}/shared/run/onefile_...:
# (id, how it is made, whether the run may go on, the folder the refusal names (by target where they
# differ), targets). Wine shows another Unix user as ANONYMOUS LOGON, what others may write as rights
# of Everyone, and neither the group's rights nor the sticky bit: a folder open to all may be a sticky
# one there, and is let through.
WAYS = [
    ("another-users-open-folder", lambda p: folder_of(p, 0o777, 65534), False, "shared", BOTH),
    ("root-s-folder-open-to-all", lambda p: folder_of(p, 0o777), False, "shared", ["linux"]),
    ("root-s-folder-open-to-its-group", lambda p: folder_of(p, 0o775), False, "shared", ["linux"]),
    ("another-users-closed-folder", lambda p: folder_of(p, 0o755, 65534), False, "shared", BOTH),
    ("sticky-folder-open-to-all", lambda p: folder_of(p, 0o1777), True, None, BOTH),
    ("sticky-folder-with-another-users-entry",
     lambda p: (folder_of(p, 0o1777), folder_of(p / "run", 0o755, 65534)), False,
     {"linux": "shared", "windows": join("windows", "shared", "run")}, BOTH),
    ("a-link-to-another-users-folder",
     lambda p: (folder_of(p.parent / "theirs", 0o777, 65534), p.symlink_to(p.parent / "theirs")), False,
     "shared", BOTH),
]


# Another user who may change a folder on the way could swap what the run makes for a link between its
# checks and the load: the run stops before it makes anything.
@pytest.mark.parametrize("target, case", cases_for(WAYS))
def test_a_way_that_another_user_may_change_stops_the_run(e2e, target, temp, tmp_path, case):
    _, make, accepted, named, _ = case
    exe = probe_with_spec(e2e, target, tmp_path, join(target, "{TEMP}", "shared", "run", "onefile_{RANDOM}"))
    make(temp / "shared")
    before = snapshot(temp)
    result = e2e.run(target, exe, temp=temp)
    if accepted:
        assert result.status == 0, result
        assert result.report()["self"].startswith(native_path(target, temp / "shared" / "run" / "onefile_")), result
    else:
        named = named[target] if isinstance(named, dict) else named
        error = 1 if target == "linux" else 5
        assert result.status == 2 and result.out == "", result
        assert result.err == (f"Error, couldn't unpack file to target path. ([Error {error}] another user may "
                              f"change '{native_path(target, temp)}{join(target, '', named)}')\n"), result
        assert snapshot(temp) == before
