"""A packed application run end to end: arguments, exit status, the launcher's variables, the role
decision, the per-run folder and the child's failure messages, on Linux and on Windows under Wine.

Where a scenario cannot hold on one target, its table row names the targets it holds on and says why.
"""

import json
import os
import re
import shutil
import signal
import time
from pathlib import Path

import pytest

import blobs
from conftest import (ABORT_STATUS, EXE_SUFFIX, LIBRARY_SUFFIX, LOCK_FILE, TARGETS, WINSTART, cases_for, join,
                      native_path, onefile_entries, pack_archive, spec_in_temp, windows_path)

BASE64URL = re.compile(r"^[A-Za-z0-9_-]{11}$")
# A main library that does not load: on Linux its path and the loader's own text, which names the file
# at fault; on Windows the system error line.
LOAD_FAILURE = {"linux": re.compile(r"^Error, load DLL '(/.+/app\.so)' \((.+)\)\.\n$"),
                "windows": re.compile(r"^Error, load DLL\. \(\[Error \d+\] (.+|<unknown>)\)\n$")}


# ---- arguments ------------------------------------------------------------------------------------------

SPECIALS = {"space": " ", "tab": "\t", "line feed": "\n", "vertical tab": "\v", "quote": '"', "backslash": "\\"}

ARGUMENT_CASES = {
    "none": [],
    "empty between others": ["a", "", "b"],
    "empty at both ends": ["", "x", ""],
    "only empty": [""],
    **{f"{name} in every position": [c, c + "x", "x" + c, "x" + c + "y", c + c, "x" + c + c]
       for name, c in SPECIALS.items()},
    "quoting table": ["abc", "a\\b", "a b", "C:\\Program Files\\x.exe", 'a"b', 'a\\"b', "a\\\\ b", "a b\\",
                      "\\\\server\\share\\", '\\"', 'x\\\\"', '" "', "\\ \\"],
    "mixed": ['  lead and trail  ', '\t"\\\n\v', 'end\\\\', 'a\r\nb', "'single'", "%PATH%", "$HOME", "--flag=1"],
    "not ASCII": ["grüße", "日本語", "😀 emoji", "\u00a0nbsp"],
}


@pytest.mark.parametrize("args", ARGUMENT_CASES.values(), ids=ARGUMENT_CASES.keys())
def test_arguments_reach_the_application_unchanged(e2e, target, temp, args):
    exe = e2e.probe_exe(target)
    result = e2e.run(target, exe, args, temp=temp)
    assert result.status == 0, result
    report = result.report()
    assert report["argv"][1:] == args
    assert report["argc"] == len(args) + 1
    # The child's first argument is the executable's full path.
    assert report["argv"][0] == report["exe"]


def test_arguments_that_are_not_utf8_survive_on_linux(e2e, temp):
    """Linux arguments are bytes; the launcher carries invalid UTF-8 through its UTF-16 text."""
    args = ["\udcff\udcfe", "ok\udc80", "caf\udce9"]  # b"\xff\xfe", b"ok\x80", b"caf\xe9"
    result = e2e.run("linux", e2e.probe_exe("linux"), args, temp=temp)
    assert result.status == 0, result
    assert result.report()["argv"][1:] == args


WILDCARD_EXPECTED = {
    # The runtime expands wildcards on Windows, in the parent and again in the child.
    "windows": (["*.txt", "n?.dat", "none*.zip"], ["a.txt", "b.txt", "n1.dat", "none*.zip"]),
    # On Linux the shell expands them; the launcher passes them on as they came.
    "linux": (["*.txt", "n?.dat", "none*.zip"], ["*.txt", "n?.dat", "none*.zip"]),
}


def test_wildcards(e2e, target, temp, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    for name in ("a.txt", "b.txt", "n1.dat", "other.dat"):
        (work / name).write_text(name)
    args, expected = WILDCARD_EXPECTED[target]
    result = e2e.run(target, e2e.probe_exe(target), args, cwd=work, temp=temp)
    assert result.status == 0, result
    # Expanded names of one pattern come in the order of the folder listing.
    arguments = result.report()["argv"][1:]
    assert sorted(arguments[:2]) == expected[:2] and arguments[2:] == expected[2:]


TOO_LARGE = ("Error, couldn't launch child: its arguments and environment are larger than the system passes to a "
             "program.\n")

# The longest command line a Windows process can be given: 32767 units with the terminating NUL. The
# system's own limit is one unit below the launcher's 32768-unit buffer: a line of 32767 units fails to
# start on Windows, and Wine silently cuts its last unit off, which would hand the application a
# changed argument.
COMMAND_LINE_LIMIT = 32766


def test_command_line_at_its_limit(e2e, target, temp, tmp_path):
    """Windows: the child's rebuilt command line may be as long as the system allows; with one unit
    more the parent stops before it unpacks, with a message. Linux: the child gets the argument vector
    itself, so both arguments arrive. The parent is started by a short relative name (through winstart
    on Windows), so that only the child's command line, which begins with the full path, reaches the
    limit; the folder's name is long enough for winstart's own command line to stay below it, and short
    enough for Wine to accept it as the working directory."""
    needed = len(windows_path(WINSTART)) + 16 - len(windows_path(tmp_path)) - 7
    folder = tmp_path / ("d" * max(1, needed))
    if target == "windows" and len(windows_path(folder)) >= 240:
        pytest.fail(f"the build tree's path is too long for this test: {WINSTART}")
    folder.mkdir()
    exe = folder / f"p{EXE_SUFFIX[target]}"
    shutil.copyfile(e2e.probe_exe(target), exe)
    exe.chmod(0o755)
    relaunch = native_path(target, exe)
    assert " " not in relaunch
    fits = COMMAND_LINE_LIMIT - len(relaunch) - 1
    for length, fails in ((fits, False), (fits + 1, target == "windows")):
        argument = "a" * length
        if target == "windows":
            result = e2e.run(target, exe.name, [argument], cwd=folder, temp=temp, winstart=True)
        else:
            result = e2e.run(target, "./" + exe.name, [argument], cwd=folder, temp=temp)
        if fails:
            assert (result.status, result.out, result.err) == (2, "", TOO_LARGE), \
                f"a child line of {length + len(relaunch) + 1} units:\n{result}"
            assert result.reports() == [], "no child may start"
            assert list(temp.iterdir()) == [], "nothing may be unpacked"
        else:
            assert result.status == 0, result
            assert result.report()["argv"][1:] == [argument], f"a child line of {length + len(relaunch) + 1} units"


# ---- exit status ----------------------------------------------------------------------------------------

EXIT_CASES = [
    ("0", 0, TARGETS),
    ("1", 1, TARGETS),
    ("7", 7, TARGETS),
    ("255", 255, TARGETS),
    # Linux exit statuses have 8 bits; Windows carries all 32, read through winstart.
    ("0xC0000005", 0xC0000005, ["windows"]),
    ("0x80000000", 0x80000000, ["windows"]),
    ("0x100", 0x100, ["windows"]),
]


@pytest.mark.parametrize("target, case", cases_for(EXIT_CASES))
def test_exit_status_is_the_applications(e2e, temp, target, case):
    value, expected, _ = case
    exe = e2e.probe_exe(target)
    result = e2e.run(target, exe, [f"--probe-exit={value}"], temp=temp, winstart=target == "windows")
    assert result.status == expected, result
    assert result.ended()
    assert onefile_entries(temp) == []


def test_standard_streams_reach_the_application(e2e, target, temp):
    data = b"line one\nline two\n\x00\xff binary"
    result = e2e.run(target, e2e.probe_exe(target), ["--probe-stdin"], stdin=data, temp=temp)
    assert result.status == 0, result
    events = [line for line in result.out.splitlines() if line.startswith('{"event":"stdin"')]
    assert len(events) == 1
    assert json.loads(events[0])["data"].encode("latin-1") == data


# ---- the child's failures -------------------------------------------------------------------------------

# The packer refuses such main libraries (test_packer_library.py): these archives are linked as they stand.
def test_library_without_entry(e2e, target, temp, tmp_path):
    main = f"app{LIBRARY_SUFFIX[target]}"
    exe = pack_archive(e2e, target, tmp_path, blobs.archive([(main, e2e.library(target, "noentry").read_bytes())]))
    result = e2e.run(target, exe, ["x"], temp=temp)
    assert (result.status, result.out, result.err) == (2, "Error, DLL entry point not found.\n", "")
    if target == "windows":
        assert result.stdout == "Error, DLL entry point not found.\r\n"
    assert onefile_entries(temp) == []


def test_main_library_that_cannot_load(e2e, target, temp, tmp_path):
    main = f"app{LIBRARY_SUFFIX[target]}"
    exe = pack_archive(e2e, target, tmp_path, blobs.archive([(main, b"this is not a library\n" * 10)]))
    result = e2e.run(target, exe, [], temp=temp)
    assert result.status == 2, result
    assert result.out == ""
    line = LOAD_FAILURE[target].match(result.err)
    assert line, result
    if target == "linux":
        assert "[Error" not in result.err and line.group(2).startswith(line.group(1) + ": "), result
    assert onefile_entries(temp) == []


def test_no_attached_data(e2e, target, temp, tmp_path):
    exe = pack_archive(e2e, target, tmp_path, b"abc")
    result = e2e.run(target, exe, [], temp=temp)
    assert (result.status, result.out, result.err) == (2, "Error, couldn't find attached data header.\n", "")
    assert onefile_entries(temp) == []


# ---- the six variables and the per-run folder -------------------------------------------------------------

def test_variables_as_the_application_sees_them(e2e, target, temp, tmp_path):
    folder = tmp_path / "bin folder"
    folder.mkdir()
    exe = folder / f"tool{EXE_SUFFIX[target]}"
    shutil.copyfile(e2e.probe_exe(target), exe)
    exe.chmod(0o755)
    # Started by a relative name, as a user would type it.
    typed = f"./{exe.name}" if target == "linux" else exe.name
    result = e2e.run(target, typed, ["arg"], cwd=folder, temp=temp, winstart=target == "windows")
    assert result.status == 0, result
    report = result.report()
    env = report["env"]

    assert env["BRALIX_ORIGINAL_ARGV0"] == typed
    assert report["directory_long"] == native_path(target, folder)
    assert env["BRALIX_ONEFILE_DIRECTORY"] is not None and not env["BRALIX_ONEFILE_DIRECTORY"].endswith(
        ("/", "\\"))
    assert re.fullmatch(r"[1-9][0-9]*", env["BRALIX_ONEFILE_PARENT"])
    assert int(env["BRALIX_ONEFILE_PARENT"]) != report["pid"]
    assert re.fullmatch(r"[0-9]{6}", env["BRALIX_ONEFILE_TIME_US"])
    assert BASE64URL.match(env["BRALIX_ONEFILE_RANDOM"])
    assert env["BRALIX_ONEFILE_START"] is None, "the default folder name does not use the time"
    # The mark of the child its parent started is gone before the application runs.
    assert env["BRALIX_ONEFILE_CHILD"] is None

    # The child found the parent's folder: the one named by the values the parent made.
    run_folder = "onefile_{}_{}_{}".format(env["BRALIX_ONEFILE_PARENT"], env["BRALIX_ONEFILE_TIME_US"],
                                          env["BRALIX_ONEFILE_RANDOM"])
    assert report["self"] == join(target, native_path(target, temp), run_folder, f"app{LIBRARY_SUFFIX[target]}")
    assert report["temp_entries"] == [run_folder]
    assert sorted(report["run_files"]) == [LOCK_FILE, f"app{LIBRARY_SUFFIX[target]}"]
    assert report["argv"][0] == native_path(target, exe)
    # The current directory stays the user's.
    assert report["cwd"] == native_path(target, folder)
    # ... and the parent removed it after a normal end.
    assert onefile_entries(temp) == []


TEMP_NAMES = [
    ("spaces and accents", "tëmp földer with spaces", TARGETS),
    ("outside the basic plane", "temp 😀", TARGETS),
    # Linux names are bytes: one that is not UTF-8 must come back as the same bytes. Windows names are
    # UTF-16 text.
    ("not UTF-8", "temp \udcff\udcfe", ["linux"]),
]


@pytest.mark.parametrize("target, case", cases_for(TEMP_NAMES))
def test_unusual_temporary_folder(e2e, tmp_path, target, case):
    _, name, _ = case
    temp = tmp_path / name
    result = e2e.run(target, e2e.probe_exe(target), ["x"], temp=temp)
    assert result.status == 0, result
    report = result.report()
    assert report["self"].startswith(native_path(target, temp) + ("/" if target == "linux" else "\\") + "onefile_")
    assert report["argv"][1:] == ["x"]
    assert onefile_entries(temp) == []


def test_parent_id_is_the_parents_on_linux(e2e, temp):
    exe = e2e.probe_exe("linux")
    running = e2e.start("linux", exe, [], temp=temp)
    report = running.wait_report()
    assert running.finish().status == 0
    assert report["env"]["BRALIX_ONEFILE_PARENT"] == str(running.pid)


def test_each_run_has_its_own_folder(e2e, target, temp, tmp_path):
    # {RANDOM} alone names the folder: a value that does not change would give every run the same one.
    exe = tmp_path / f"random{EXE_SUFFIX[target]}"
    e2e.pack(target, e2e.app_dir(target, tmp_path / "app"), exe, spec=spec_in_temp(target, "onefile_{RANDOM}"))
    reports = [e2e.run(target, exe, [], temp=temp).report() for _ in range(3)]
    values = [r["env"]["BRALIX_ONEFILE_RANDOM"] for r in reports]
    assert len(set(values)) == 3, values
    for report, value in zip(reports, values):
        assert BASE64URL.match(value)
        assert report["self"] == join(target, native_path(target, temp), f"onefile_{value}",
                                      f"app{LIBRARY_SUFFIX[target]}")
    assert onefile_entries(temp) == []


# How the application starts the same executable again: (id, probe argument, the instance's arguments
# given the per-run folder's path). From a worker thread that ends while the instance runs the
# application, the instance must outlive the thread: it is tied to no thread of the application.
AGAIN = [
    ("from-the-main-thread", "--probe-again", lambda folder: ["--probe-tag=again"]),
    ("from-a-worker-thread-that-ends", "--probe-thread-again",
     lambda folder: ["--probe-tag=thread", f"--probe-lock={folder}thread-ready", "--probe-sleep=1000"]),
]


@pytest.mark.parametrize("argument, inner_args", [c[1:] for c in AGAIN], ids=[c[0] for c in AGAIN])
def test_application_starting_the_same_executable_again(e2e, target, temp, argument, inner_args):
    exe = e2e.probe_exe(target)
    result = e2e.run(target, exe, [argument], temp=temp)
    assert result.status == 0, result
    outer, inner = result.reports()
    inner_args = inner_args(outer["self"][:-len(f"app{LIBRARY_SUFFIX[target]}")])
    tag = inner_args[0].split("=")[1]
    assert inner["tag"] == tag
    # A child: same folder, same variables, nothing extracted anew.
    assert inner["self"] == outer["self"]
    assert inner["env"] == outer["env"]
    assert inner["temp_entries"] == outer["temp_entries"] and len(inner["temp_entries"]) == 1
    assert inner["argv"] == [outer["exe"], *inner_args]
    assert result.ended(tag) and result.ended()
    assert onefile_entries(temp) == []


SPEC_CASES = {
    # The folder beside the executable: the parent and the child must agree on {PROGRAM_DIR} although
    # the user typed a relative name.
    "beside the executable": ("{PROGRAM_DIR}%srun_{PID}_{TIME_US}_{RANDOM}", "program"),
    "with the time": ("{TEMP}%sonefile_{TIME}_{RANDOM}", "temp"),
    "case of names": ("{temp}%sonefile_{Pid}_{time_us}_{RANDOM}", "temp"),
}


@pytest.mark.parametrize("spec,where", SPEC_CASES.values(), ids=SPEC_CASES.keys())
def test_folder_spec(e2e, target, temp, tmp_path, spec, where):
    spec = spec % ("/" if target == "linux" else "\\")
    folder = tmp_path / "bin"
    app = e2e.app_dir(target, tmp_path / "app")
    exe = folder / f"spec{EXE_SUFFIX[target]}"
    folder.mkdir()
    e2e.pack(target, app, exe, "--spec", spec)
    typed = f"./{exe.name}" if target == "linux" else exe.name
    result = e2e.run(target, typed, [], cwd=folder, temp=temp, winstart=target == "windows")
    assert result.status == 0, result
    report = result.report()
    env = report["env"]
    base = native_path(target, folder if where == "program" else temp)
    name = (spec.rsplit("/" if target == "linux" else "\\", 1)[1]
            .replace("{PID}", env["BRALIX_ONEFILE_PARENT"]).replace("{Pid}", env["BRALIX_ONEFILE_PARENT"])
            .replace("{TIME_US}", env["BRALIX_ONEFILE_TIME_US"] or "?")
            .replace("{time_us}", env["BRALIX_ONEFILE_TIME_US"] or "?")
            .replace("{TIME}", env["BRALIX_ONEFILE_START"] or "?")
            .replace("{RANDOM}", env["BRALIX_ONEFILE_RANDOM"]))
    assert report["self"] == join(target, base, name, f"app{LIBRARY_SUFFIX[target]}")
    if "{TIME}" in spec:
        assert re.fullmatch(r"[1-9][0-9]{17}", env["BRALIX_ONEFILE_START"])
    assert [p.name for p in folder.iterdir()] == [exe.name]
    assert onefile_entries(temp) == []


# ---- role decision from the environment -------------------------------------------------------------------

PARENT_VALUES = {
    "missing": lambda ctx: None,
    "empty": lambda ctx: "",
    "digits then letters": lambda ctx: "42x",
    "letters only": lambda ctx: "abc",
    "too large for 32 bits": lambda ctx: "4294967297",
    "far too large": lambda ctx: "99999999999999999999",
    "blank and plus before another program's id": lambda ctx: f" +{ctx['other']}",
    "a dead process": lambda ctx: ctx["dead"],
    "another executable's parent": lambda ctx: ctx["other"],
}


@pytest.fixture
def other_instance(e2e, target, tmp_path):
    """A running instance of a copy of the probe (another executable file) and a dead parent's id."""
    other = tmp_path / f"other{EXE_SUFFIX[target]}"
    shutil.copyfile(e2e.probe_exe(target), other)
    other.chmod(0o755)
    temp = tmp_path / "other temp"
    dead = e2e.run(target, other, [], temp=temp).report()["env"]["BRALIX_ONEFILE_PARENT"]
    running = e2e.start(target, other, ["--probe-stdin"], temp=temp, stdin=True)
    report = running.wait_report()
    yield {"dead": dead, "other": report["env"]["BRALIX_ONEFILE_PARENT"]}
    running.close_stdin()
    assert running.finish().status == 0


@pytest.mark.parametrize("value", PARENT_VALUES.values(), ids=PARENT_VALUES.keys())
def test_instance_is_a_parent(e2e, target, temp, other_instance, value):
    value = value(other_instance)
    result = e2e.run(target, e2e.probe_exe(target), [], env={"BRALIX_ONEFILE_PARENT": value}, temp=temp)
    assert result.status == 0, result
    report = result.report()
    assert report["env"]["BRALIX_ONEFILE_PARENT"] not in (value, None)
    assert report["argv"][1:] == []
    assert onefile_entries(temp) == []


def test_instance_named_by_its_own_id_is_a_parent(e2e, target, temp):
    # A process's id is known once it exists: on Linux a shell hands its own id on to the launcher it
    # becomes; on Windows winstart starts the launcher suspended until it has the id it was given.
    # Either says which id that was.
    exe = e2e.probe_exe(target)
    if target == "linux":
        own = ["sh", "-c", 'echo "own id $$" >&2; export BRALIX_ONEFILE_PARENT="$$"; exec "$0" "$@"']
        result = e2e.run(target, exe, [], temp=temp, prefix=own)
    else:
        result = e2e.run(target, exe, [], temp=temp, winstart=True,
                         winstart_options=["--own-id=BRALIX_ONEFILE_PARENT"])
    given = re.match(r"(?:winstart: )?own id ([1-9][0-9]*)\n", result.err)
    assert given, result
    assert onefile_entries(temp) == []
    assert result.status == 0, result
    report = result.report()
    # It unpacked and gave its child its own id, as a parent does.
    assert report["env"]["BRALIX_ONEFILE_PARENT"] == given.group(1)
    assert report["argv"][1:] == []


def test_parent_id_of_the_test_runner_on_linux(e2e, temp):
    result = e2e.run("linux", e2e.probe_exe("linux"), [], env={"BRALIX_ONEFILE_PARENT": str(os.getpid())},
                     temp=temp)
    assert result.status == 0, result
    assert result.report()["env"]["BRALIX_ONEFILE_PARENT"] != str(os.getpid())


LIVE_PARENT_CASES = [
    # The instance is a child of the live parent, but its own fresh values name a folder that holds
    # nothing: the load fails.
    ("same path", "{pid}", "direct", "load", TARGETS),
    # Linux: the same file through a symbolic link still matches (Wine runs the file a link names, and
    # reports the link's target).
    ("through a symbolic link", "{pid}", "link", "load", ["linux"]),
    # A value with a blank or a sign names no live parent: a fresh start, not an abnormal end.
    ("blank and plus", " +{pid}", "direct", "parent", TARGETS),
    ("leading blank", " {pid}", "direct", "parent", TARGETS),
]


@pytest.mark.parametrize("target, case", cases_for(LIVE_PARENT_CASES))
def test_instance_of_a_live_parent_is_a_child(e2e, temp, tmp_path, target, case):
    _, value, how, outcome, _ = case
    exe = e2e.probe_exe(target)
    running = e2e.start(target, exe, ["--probe-stdin"], temp=temp, stdin=True)
    try:
        parent = running.wait_report()["env"]["BRALIX_ONEFILE_PARENT"]
        started = exe
        if how == "link":
            started = tmp_path / "link"
            started.symlink_to(exe)
        result = e2e.run(target, started, ["x"], env={"BRALIX_ONEFILE_PARENT": value.format(pid=parent)},
                         temp=temp)
        assert result.reports() == [] if outcome == "load" else len(result.reports()) == 1, result
        if outcome == "load":
            assert result.status == 2, result
            assert LOAD_FAILURE[target].match(result.err), result
            # A child never extracts: only the live parent's folder exists.
            assert len(onefile_entries(temp)) == 1
        else:
            # A fresh parent: it ran the application from a folder of its own, and removed it.
            assert result.status == 0 and result.err == "", result
            assert result.report()["env"]["BRALIX_ONEFILE_PARENT"] != parent
            assert len(onefile_entries(temp)) == 1
    finally:
        running.close_stdin()
        assert running.finish().status == 0
    assert onefile_entries(temp) == []


def children_of(pid):
    try:
        return [int(n) for n in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []


def session_members(session):
    """The live processes of a session (the harness starts every run in a session of its own)."""
    members = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[3]) == session and fields[0] not in ("Z", "X"):
            members.append(int(entry.name))
    return members


def test_child_whose_parent_is_killed_while_it_starts_runs_nothing(e2e, temp):
    """The parent is killed outright as soon as its child exists, again and again. Wherever the kill
    lands, the child never takes the parent's place: no second folder, no application of another
    process, no application that runs to its end, and nothing left running. (The application may have
    begun in the child itself when the kill came late; it is then ended with the parent.)"""
    exe = e2e.probe_exe("linux")
    for attempt in range(25):
        running = e2e.start("linux", exe, ["--probe-sleep=20000"], temp=temp)
        try:
            child = None
            while child is None and running.process.poll() is None:
                kids = children_of(running.pid)
                child = kids[0] if kids else None
            assert child is not None, f"attempt {attempt}: the parent ended before it started a child"
            os.kill(running.pid, signal.SIGKILL)
            # Ends once every process holding the run's output has ended.
            result = running.finish(timeout=60)
            for _ in range(200):
                if not session_members(running.pid):
                    break
                time.sleep(0.05)
            assert session_members(running.pid) == [], f"attempt {attempt}: processes left running"
        finally:
            for pid in session_members(running.pid):
                os.kill(pid, signal.SIGKILL)
        assert [r["pid"] for r in result.reports()] in ([], [child]), f"attempt {attempt}:\n{result}"
        assert not result.ended(), f"attempt {attempt}: the application ran to its end\n{result}"
        assert result.err in ("", "Error, the launcher that started this instance has ended.\n"), result
        assert len(onefile_entries(temp)) == 1, f"attempt {attempt}: {onefile_entries(temp)}"
        for name in onefile_entries(temp):
            shutil.rmtree(temp / name)


# ---- folders that cannot be removed -------------------------------------------------------------------

def test_folder_held_by_others_goes_once_they_let_go(e2e, target, temp):
    """Linux: open files do not block removal, and a read-only subfolder the application made gets its
    rights back and goes (the launcher is started without the capability that lets root ignore it).
    Windows: a file that an instance of the launcher keeps open without sharing outlives the parent's
    retries; the process the parent hands the removal to removes the folder once that instance ends."""
    exe = e2e.probe_exe(target)
    if target == "linux":
        args, prefix = ["--probe-readonly=locked", "--probe-exit=7"], []
        if os.geteuid() == 0:
            prefix = ["setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search,-fowner"]
        result = e2e.run(target, exe, args, temp=temp, prefix=prefix)
    else:
        args = ["--probe-hold=held.txt,8000", "--probe-exit=7"]
        result = e2e.run(target, exe, args, temp=temp)
    try:
        assert result.status == 7, result
        deadline = time.monotonic() + 60
        while onefile_entries(temp) and time.monotonic() < deadline:
            time.sleep(0.2)
        assert onefile_entries(temp) == []
    finally:
        for path in temp.rglob("*"):
            if path.is_dir():
                path.chmod(0o700)
