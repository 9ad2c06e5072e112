"""The application's lifetime, as it would be if it were run directly. Linux: each signal reaches it
once whoever sends it, a terminal's keys too; it decides what an interruption means, however long it
runs on; the launcher ends as it ended (its status, or death by the same signal); it stops and goes on
with a shell's job control; a signal that only it acts on is not delivered before it exists; it ends
when the launcher is killed outright (and what it started does not), and it runs for a user without a
home folder. Windows under Wine: the job, the console launcher in cmd, Ctrl+C at a console."""

import json
import os
import pty
import re
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (CTRL_C_EXIT_UNDER_WINE, EXE_SUFFIX, WINSTART, alive_process, noise, nobody_temp,
                      onefile_entries, process_start, windows_path)


def signals_received(result):
    return [json.loads(line)["number"] for line in result.out.splitlines() if line.startswith('{"event":"signal"')]


def wait_for_signals(running, count, timeout=60):
    """Waits until the application has reported `count` signals in all."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = list(running._stdout)
        if sum(line.startswith(b'{"event":"signal"') for line in lines) >= count:
            return
        time.sleep(0.02)
    pytest.fail(f"the application never reported signal {count}: {b''.join(running._stdout)!r}")


# Each signal is sent once the one before has arrived, so that a second copy of any shows as a record
# too many, and the application handles them all and goes on. Sent to the launcher's process group
# (kill -- -PGID, timeout, a shell's kill %1) they reach the launcher alone, not the application in a
# group of its own: the launcher passes each on once.
REPEATED = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
            signal.SIGWINCH] * 4
SENDERS = [("to-the-launcher-alone", False), ("to-its-process-group", True)]


@pytest.mark.parametrize("group", [c[1] for c in SENDERS], ids=[c[0] for c in SENDERS])
def test_each_signal_reaches_the_application_once(e2e, temp, group):
    running = e2e.start("linux", e2e.probe_exe("linux"),
                        ["--probe-signals", "--probe-keep-going", "--probe-stdin", "--probe-exit=5"],
                        temp=temp, stdin=True)
    running.wait_report()
    for count, number in enumerate(REPEATED, 1):
        running.signal(number, group=group)
        wait_for_signals(running, count)
    result = running.finish(timeout=40)
    assert signals_received(result) == REPEATED, result
    assert (result.status, result.ended(), result.err) == (5, True, ""), result
    assert onefile_entries(temp) == []


# An interactive program that handles Ctrl+C goes on, and so does its launcher: no deadline of the
# launcher's ends it (it once did after 5 s). It ends when it decides, with its own status.
INTERRUPTIONS = [signal.SIGINT, signal.SIGTERM]


def test_application_that_handles_an_interruption_runs_on(e2e, temp):
    running = e2e.start("linux", e2e.probe_exe("linux"),
                        ["--probe-signals", "--probe-keep-going", "--probe-stdin", "--probe-exit=5"],
                        temp=temp, stdin=True)
    child = running.wait_report()["pid"]
    for count, number in enumerate(INTERRUPTIONS, 1):
        running.signal(number)
        wait_for_signals(running, count)
    time.sleep(7)
    assert running.process.poll() is None, "the launcher ended under its application"
    assert alive_process(child), "the application was ended"
    assert len(onefile_entries(temp)) == 1
    result = running.finish(timeout=40)
    assert signals_received(result) == INTERRUPTIONS, result
    assert (result.status, result.ended(), result.err) == (5, True, ""), result
    assert onefile_entries(temp) == []


def test_user_signals_are_passed_on_and_change_nothing_else(e2e, temp):
    running = e2e.start("linux", e2e.probe_exe("linux"),
                        ["--probe-signals", "--probe-sleep=6000", "--probe-exit=5"], temp=temp)
    running.wait_report()
    # Spaced so that each is passed on before the next comes; the application sleeps long enough for
    # all three under load.
    passed = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGWINCH]
    for number in passed:
        running.signal(number)
        time.sleep(0.3)
    result = running.finish(timeout=40)
    assert signals_received(result) == passed, result
    assert (result.status, result.ended()) == (5, True), result
    assert onefile_entries(temp) == []


@pytest.fixture(scope="module")
def large_exe(e2e, tmp_path_factory):
    """The probe with 24 MB in 3000 files: unpacking takes a while."""
    folder = tmp_path_factory.mktemp("large")
    extra = {f"data/{i // 100:02}/{i:04}.bin": noise(8192, i) for i in range(3000)}
    exe = folder / "large"
    e2e.pack("linux", e2e.app_dir("linux", folder / "app", extra=extra), exe)
    return exe


def stopped(pid):
    for _ in range(500):
        if process_state(pid) == "T":
            return True
        time.sleep(0.01)
    return False


def files_written(temp):
    return sum(len(files) for folder in onefile_entries(temp) for _, _, files in os.walk(temp / folder))


# A signal that only the application acts on, sent while the launcher unpacks, finds no application
# to act on it (run directly, a program has no such time before it exists): it is not delivered, and
# the run goes on as if it had not come. The launcher is caught unpacking (its folder there, no child
# yet) and held there while the signals come.
def test_user_signals_before_the_application_exists_are_not_delivered(e2e, temp, large_exe):
    for _ in range(20):
        running = e2e.start("linux", large_exe, ["--probe-signals", "--probe-exit=5"], temp=temp)
        caught = False
        while running.process.poll() is None and not onefile_entries(temp):
            time.sleep(0.001)
        if running.process.poll() is None:
            running.signal(signal.SIGSTOP)
            # Early enough that the launcher takes the signals long before it could start the child.
            caught = stopped(running.pid) and not children_of(running.pid) and files_written(temp) < 1000
        if caught:
            for number in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGWINCH):
                running.signal(number)
        running.signal(signal.SIGCONT)
        result = running.finish(timeout=120)
        assert signals_received(result) == [], result
        assert (result.status, result.ended(), result.err) == (5, True, ""), result
        assert onefile_entries(temp) == []
        if caught:
            return
    pytest.fail("the launcher was never caught unpacking")


# The launcher ends as its application ended: with its status, or dying of the same signal, and
# without a core of its own (the application's is written where the system writes cores).
# (id, probe arguments, the signal the application dies of or None, its exit status otherwise)
ENDINGS = [
    ("exits-with-139", ["--probe-exit=139"], None, 139),
    ("dies-of-SIGSEGV", ["--probe-raise=11"], signal.SIGSEGV, None),
    ("dies-of-SIGABRT", ["--probe-raise=6"], signal.SIGABRT, None),
    ("dies-of-SIGTERM", ["--probe-raise=15"], signal.SIGTERM, None),
    ("dies-of-SIGKILL", ["--probe-raise=9"], signal.SIGKILL, None),
]


CORE_DUMPING = {signal.SIGSEGV, signal.SIGABRT}


@pytest.mark.parametrize("args, number, code", [c[1:] for c in ENDINGS], ids=[c[0] for c in ENDINGS])
def test_launcher_ends_as_its_application_ended(e2e, temp, tmp_path, args, number, code):
    work = tmp_path / "work"
    work.mkdir()
    command = [b"/bin/sh", b"-c", b'cd "$1" && shift && ulimit -c unlimited && exec "$@"', b"sh",
               os.fsencode(str(work)), *e2e.command("linux", e2e.probe_exe("linux"), args)]
    env = {os.fsencode(k): os.fsencode(v) for k, v in e2e.environment("linux", None, temp).items()}
    with open(tmp_path / "out", "wb") as out:
        pid = os.posix_spawn(command[0], command, env, setsid=True,
                             file_actions=[(os.POSIX_SPAWN_DUP2, out.fileno(), 1)])
    _, status = os.waitpid(pid, 0)
    output = (tmp_path / "out").read_text()
    assert '{"tag"' in output, output
    if number is None:
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == code, status
    else:
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == number, status
        assert not os.WCOREDUMP(status), "the launcher dumped a core of its own"
    # Where the system writes cores into the current folder, the application's is there.
    pattern = Path("/proc/sys/kernel/core_pattern").read_text().strip()
    if number in CORE_DUMPING and pattern.startswith("core") and "/" not in pattern:
        assert any(p.name.startswith("core") for p in work.iterdir()), "the application's core is missing"
    assert onefile_entries(temp) == []


def run_on_a_terminal(e2e, temp, args, keys):
    """Runs the probe as the foreground job of a new pseudo-terminal and types each of `keys` once the
    one before has reached it. Then, if `hold`, checks that the launcher is still running well past 5 s,
    types Ctrl+D (the end of the probe's input) and returns (wait status, terminal output)."""
    command = e2e.command("linux", e2e.probe_exe("linux"), args)
    env = e2e.environment("linux", None, temp)
    pid, master = pty.fork()
    if pid == 0:
        os.execve(command[0], command, env)
    output = b""
    typed = 0
    alive_after_keys = None
    deadline = time.monotonic() + 90
    try:
        while time.monotonic() < deadline:
            seen = len(re.findall(rb'\{"event":"signal"', output))
            if b'{"tag"' in output and typed == seen:
                if typed < len(keys):
                    os.write(master, keys[typed])
                    typed += 1
                elif alive_after_keys is None:
                    time.sleep(7)
                    alive_after_keys = alive_process(pid)
                    os.write(master, b"\x04")
            ready, _, _ = select.select([master], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
    finally:
        if alive_process(pid):
            os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    os.close(master)
    return status, alive_after_keys, output.decode("utf-8", "replace").replace("\r\n", "\n")


# The terminal signals its foreground group, which is the application's own while it runs: each key
# reaches it once, and the launcher passes on nothing. The application handles them and goes on, well
# past 5 s, until its input ends.
TERMINAL_KEYS = [("ctrl-c", b"\x03", signal.SIGINT), ("ctrl-backslash", b"\x1c", signal.SIGQUIT)]


@pytest.mark.parametrize("key, number", [c[1:] for c in TERMINAL_KEYS], ids=[c[0] for c in TERMINAL_KEYS])
def test_keys_typed_at_a_terminal_reach_the_application_once(e2e, temp, key, number):
    status, alive_after_keys, output = run_on_a_terminal(
        e2e, temp, ["--probe-signals", "--probe-keep-going", "--probe-stdin", "--probe-exit=5"], [key] * 5)
    received = [int(n) for n in re.findall(r'\{"event":"signal","number":(\d+)\}', output)]
    assert received == [number] * 5, output
    assert alive_after_keys, output
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 5, (status, output)
    assert onefile_entries(temp) == []


def process_state(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


class Shell:
    """An interactive bash on a new pseudo-terminal, typed at as a person would."""

    def __init__(self, env):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"], env)
        self.output = b""

    def type(self, text):
        os.write(self.master, text)

    def wait_for(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            match = re.search(pattern, self.output)
            if match:
                return match
            ready, _, _ = select.select([self.master], [], [], 1)
            if ready:
                try:
                    self.output += os.read(self.master, 4096)
                except OSError:
                    break
        pytest.fail(f"the terminal never showed {pattern!r}:\n{self.output.decode('utf-8', 'replace')}")

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.master)


# Ctrl+Z at a shell stops the launcher and the application alike, and fg lets both run on to the end.
def test_job_control_at_a_shell(e2e, temp):
    env = e2e.environment("linux", {"PS1": "$ ", "HISTFILE": "/dev/null"}, temp)
    shell = Shell(env)
    try:
        shell.wait_for(rb"\$ ")
        shell.type(f"{e2e.probe_exe('linux')} --probe-sleep=4000 --probe-exit=5\n".encode())
        child = json.loads(shell.wait_for(rb'\{"tag".*\}\r?\n').group(0))["pid"]
        shell.type(b"\x1a")
        shell.wait_for(rb"Stopped")
        for _ in range(100):
            if process_state(child) == "T":
                break
            time.sleep(0.02)
        assert process_state(child) == "T", "the application must stop with its launcher"
        assert len(onefile_entries(temp)) == 1
        shell.type(b"fg\n")
        shell.wait_for(rb'\{"event":"end","tag":""\}')
        shell.type(b'echo "status:$?"\n')
        assert shell.wait_for(rb"status:(\d+)\r").group(1) == b"5", shell.output
    finally:
        shell.close()
    assert onefile_entries(temp) == []


# A terminal that hangs up (its window closed) signals the application once: the system signals the
# terminal's foreground group, the application's, when the shell that led the session ends, and the
# SIGHUP the shell sends its jobs first, which reaches the launcher, is not passed on again.
def test_terminal_hang_up_reaches_the_application_once(e2e, temp, tmp_path):
    out = tmp_path / "out"
    env = e2e.environment("linux", {"PS1": "$ ", "HISTFILE": "/dev/null"}, temp)
    shell = Shell(env)
    closed = False
    try:
        shell.wait_for(rb"\$ ")
        shell.type(f"{e2e.probe_exe('linux')} --probe-signals --probe-keep-going --probe-sleep=8000 "
                   f"--probe-exit=3 > {out}\n".encode())
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not (out.exists() and '{"tag"' in out.read_text()):
            time.sleep(0.05)
        os.close(shell.master)
        closed = True
        os.waitpid(shell.pid, 0)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and '{"event":"end"' not in out.read_text():
            time.sleep(0.05)
        while time.monotonic() < deadline and onefile_entries(temp):
            time.sleep(0.05)
    finally:
        if not closed:
            shell.close()
    lines = out.read_text().splitlines()
    received = [json.loads(line)["number"] for line in lines if line.startswith('{"event":"signal"')]
    assert received == [signal.SIGHUP], lines
    assert '{"event":"end","tag":""}' in lines, lines
    assert onefile_entries(temp) == []


# A stop sent to the launcher alone (kill -TSTP, as a shell sends to a job) stops the application, and
# the launcher with it, so that the shell sees its job stopped; a SIGCONT to the launcher alone lets
# both go on.
def test_stop_and_continue_sent_to_the_launcher_alone(e2e, temp):
    env = e2e.environment("linux", {"PS1": "$ ", "HISTFILE": "/dev/null"}, temp)
    shell = Shell(env)
    try:
        shell.wait_for(rb"\$ ")
        shell.type(f"{e2e.probe_exe('linux')} --probe-sleep=15000 --probe-exit=6 & echo pid:$!\n".encode())
        launcher = int(shell.wait_for(rb"pid:(\d+)").group(1))
        child = json.loads(shell.wait_for(rb'\{"tag".*\}\r?\n').group(0))["pid"]
        shell.type(f"kill -TSTP {launcher}\n".encode())
        for _ in range(500):
            if process_state(child) == "T" and process_state(launcher) == "T":
                break
            time.sleep(0.02)
        assert (process_state(child), process_state(launcher)) == ("T", "T")
        shell.type(b"jobs\n")
        shell.wait_for(rb"Stopped")
        shell.type(f"kill -CONT {launcher}\n".encode())
        for _ in range(500):
            if process_state(child) not in ("T", None) and process_state(launcher) not in ("T", None):
                break
            time.sleep(0.02)
        assert "T" not in (process_state(child), process_state(launcher))
        shell.type(f'wait {launcher}; echo "status:$?"\n'.encode())
        assert shell.wait_for(rb"status:(\d+)\r", timeout=60).group(1) == b"6", shell.output
    finally:
        shell.close()
    assert onefile_entries(temp) == []


# A stop sent to the application directly (a debugger's SIGSTOP) is its sender's to continue, at the
# application alone: the launcher does not stop with it, which nobody would continue.
def test_stop_sent_to_the_application_directly_leaves_the_launcher_running(e2e, temp):
    running = e2e.start("linux", e2e.probe_exe("linux"), ["--probe-sleep=3000", "--probe-exit=6"], temp=temp)
    child = running.wait_report()["pid"]
    os.kill(child, signal.SIGSTOP)
    assert stopped(child)
    time.sleep(1)
    assert process_state(running.pid) not in ("T", None), "the launcher stopped with its application"
    os.kill(child, signal.SIGCONT)
    result = running.finish(timeout=60)
    assert (result.status, result.ended(), result.err) == (6, True, ""), result
    assert onefile_entries(temp) == []


def test_application_ends_with_a_launcher_killed_outright(e2e, temp):
    running = e2e.start("linux", e2e.probe_exe("linux"), ["--probe-sleep=60000"], temp=temp)
    child = running.wait_report()["pid"]
    born = process_start(child)
    running.signal(signal.SIGKILL)
    running.process.wait(timeout=10)
    for _ in range(100):
        if not alive_process(child, born):
            break
        time.sleep(0.05)
    assert not alive_process(child, born), "the application outlived its launcher"
    running.finish(timeout=10)


def children_of(pid):
    try:
        return [int(n) for n in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []


def open_files(pid):
    try:
        return [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
    except (FileNotFoundError, ProcessLookupError):
        return []


# What the application starts itself is not tied to the launcher, an instance of the launcher
# included: that one is tied to no thread of the application either (the parent-death signal would
# follow the thread or shell that started it). (id, probe argument making the process, it outlives the
# launcher)
STARTED_BY_THE_APPLICATION = [
    ("another-program", "--probe-start={program}", True),
    ("an-instance-of-the-launcher", "--probe-hold=held.txt,30000", True),
]


@pytest.mark.parametrize("argument, outlives", [c[1:] for c in STARTED_BY_THE_APPLICATION],
                         ids=[c[0] for c in STARTED_BY_THE_APPLICATION])
def test_what_the_application_starts_when_the_launcher_is_killed_outright(e2e, temp, tmp_path, argument, outlives):
    program = tmp_path / "sleeper"
    program.write_text("#!/bin/sh\nexec sleep 60\n")
    program.chmod(0o755)
    running = e2e.start("linux", e2e.probe_exe("linux"), [argument.format(program=program), "--probe-sleep=60000"],
                        temp=temp)
    started = None
    try:
        child = running.wait_report()["pid"]
        for _ in range(200):
            if children_of(child):
                break
            time.sleep(0.05)
        assert len(children_of(child)) == 1, "the application started nothing"
        started = children_of(child)[0]
        born = process_start(child), process_start(started)
        if not outlives:
            # Once the instance has the application running, it is surely a child: one that still
            # decides its role after the launcher is gone becomes a parent of its own.
            for _ in range(200):
                if any(link.endswith("/held.txt") for link in open_files(started)):
                    break
                time.sleep(0.05)
        running.signal(signal.SIGKILL)
        running.process.wait(timeout=10)
        for _ in range(100):
            if not alive_process(child, born[0]) and (outlives or not alive_process(started, born[1])):
                break
            time.sleep(0.05)
        assert not alive_process(child, born[0]), "the application outlived its launcher"
        time.sleep(0.5)
        assert alive_process(started, born[1]) == outlives, "lives on" if outlives else "outlived the application"
    finally:
        if started is not None and alive_process(started):
            os.kill(started, signal.SIGKILL)
        running.kill()
        running.finish(timeout=10)


# Containers run with an id that has no password entry, and some service managers set no HOME.
def test_user_without_a_home_folder_runs(e2e, open_folder):
    shared = open_folder / f"probe{EXE_SUFFIX['linux']}"
    shared.write_bytes(e2e.probe_exe("linux").read_bytes())
    shared.chmod(0o755)
    temp = nobody_temp(open_folder, uid=54321)
    result = e2e.run("linux", shared, ["--probe-exit=3"], temp=temp, env={"HOME": None},
                     prefix=["setpriv", "--reuid=54321", "--regid=54321", "--clear-groups"])
    assert (result.status, result.err) == (3, ""), result
    assert result.report()["pid"] != 0
    assert onefile_entries(temp) == []


def winstart(e2e, temp, *args, timeout=120):
    e2e.ensure_wine()
    done = subprocess.run(["wine", str(WINSTART), *map(str, args)], env=e2e.environment("windows", None, temp),
                          capture_output=True, timeout=timeout)
    return done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


# The parent's job ends the child when the parent ends, however it ends; what the application started
# itself is not in the job and lives on. (Wine also ends the child of a terminated parent without a
# job, so "gone" alone proves little there: the child reports that it runs inside a job.) The holder
# keeps the output pipe open, so the output is read up to winstart's last line rather than to its end.
def test_windows_child_ends_with_a_terminated_launcher(e2e, temp):
    e2e.ensure_wine()
    command = ["wine", str(WINSTART), "--terminate-after=8000", str(e2e.probe_exe("windows")),
               "--probe-job", "--probe-hold=held.txt,30000", "--probe-sleep=60000"]
    process = subprocess.Popen(command, env=e2e.environment("windows", None, temp), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (not lines or lines[-1] != "99"):
        ready, _, _ = select.select([process.stdout], [], [], 1)
        if ready:
            line = process.stdout.readline()
            if not line:
                break
            lines.append(line.decode("utf-8", "replace").strip())
    process.stdout.close()
    process.wait(timeout=60)
    reports = [json.loads(line) for line in lines if line.startswith('{"tag"')]
    holders = [json.loads(line) for line in lines if line.startswith('{"event":"holder"')]
    assert len(reports) == 1 and len(holders) == 1 and lines[-1] == "99", lines
    assert '{"event":"job","in_job":true}' in lines, lines
    assert winstart(e2e, temp, "--alive", reports[0]["pid"]).strip() == "gone", lines
    assert winstart(e2e, temp, "--alive", holders[0]["pid"]).strip() == "alive", lines


# A console launcher is a command-line program to cmd: cmd waits for it, takes its status and shows
# its output before the next command's.
def test_windows_console_launcher_in_cmd(e2e, temp, tmp_path):
    exe = tmp_path / "tool.exe"
    e2e.pack("windows", e2e.app_dir("windows", tmp_path / "app"), exe, "--console")
    e2e.ensure_wine()
    done = subprocess.run(["wine", "cmd", "/c", f"{windows_path(exe)} --probe-exit=7 & echo status %errorlevel%"],
                          env=e2e.environment("windows", None, temp), capture_output=True, timeout=120)
    lines = [line.strip() for line in done.stdout.decode("utf-8", "replace").splitlines() if line.strip()]
    assert lines[-1] == "status 7", lines
    assert any(line.startswith('{"tag"') for line in lines[:-1]), lines
    assert '{"event":"end","tag":""}' in lines[:-1], lines
    assert onefile_entries(temp) == []


# Ctrl+C typed at the console a console launcher runs on reaches the application, which decides, and
# the launcher, which the event reaches too, waits for it and passes its status on. The application's
# status after the event tells the launcher's handling from Ctrl+C ending every process: one that does
# not handle it ends of it (Wine's default handling ends it with 0; a launcher ended by the event too
# would leave its folder), one that handles it ends with a status of its choosing (42), and one that
# handles it and runs on does so well past the 5 s after which the launcher once ended it, to its own
# end (status 9). The handling ones report the event (type 0, Ctrl+C). The folder goes in every case.
# (id, probe arguments, status, events reported, the application ran to its end)
CTRL_C_CASES = [
    ("the application ends of it", ["--probe-sleep=30000"], CTRL_C_EXIT_UNDER_WINE, [], False),
    ("the application handles it and ends with its own status",
     ["--probe-signals", "--probe-interrupted=42", "--probe-sleep=30000"], 42, [0], False),
    ("the application handles it and runs on", ["--probe-signals", "--probe-keep-going", "--probe-sleep=12000"], 9,
     [0], True),
]


@pytest.fixture(scope="module")
def console_exe(e2e, tmp_path_factory):
    folder = tmp_path_factory.mktemp("console")
    exe = folder / "tool.exe"
    e2e.pack("windows", e2e.app_dir("windows", folder / "app"), exe, "--console")
    return exe


@pytest.mark.parametrize("args, status, events, ends_itself", [c[1:] for c in CTRL_C_CASES],
                         ids=[c[0] for c in CTRL_C_CASES])
def test_windows_console_launcher_gets_ctrl_c(e2e, temp, tmp_path, console_exe, args, status, events, ends_itself):
    typed = tmp_path / "type-ctrl-c"
    running = e2e.start("windows", console_exe, [*args, "--probe-exit=9"], temp=temp,
                        winstart_options=[f"--ctrl-c-on={windows_path(typed)}"])
    try:
        child = running.wait_report()["pid"]
        assert len(onefile_entries(temp)) == 1
        typed.touch()
        result = running.finish(timeout=90)
    finally:
        typed.touch()
        if running.process.poll() is None:
            running.kill()
    head, _, last = result.out.rstrip("\n").rpartition("\n")
    assert last.isdigit() and result.err == "", result
    assert int(last) == status, result
    assert signals_received(result) == events, result
    assert result.ended() == ends_itself, result
    assert winstart(e2e, temp, "--alive", child).strip() == "gone"
    assert onefile_entries(temp) == []


# Ctrl+Break to the console launcher's process group: the child gets its own event and ends of it
# (STATUS_CONTROL_C_EXIT), and the parent, which the event does not end, passes that status on and
# removes the folder. The
# handler's logic is covered by the unit tests either way. On a console of winstart's own (as for
# Ctrl+C above) Wine refuses Ctrl+Break too, with error 6.
@pytest.mark.xfail(strict=True, reason=(
    "Wine gives a program started from the Unix side no console, so GenerateConsoleCtrlEvent fails "
    "(error 12) and no event is delivered"))
def test_windows_console_launcher_gets_ctrl_break(e2e, temp, tmp_path):
    exe = tmp_path / "tool.exe"
    e2e.pack("windows", e2e.app_dir("windows", tmp_path / "app"), exe, "--console")
    result = e2e.run("windows", exe, ["--probe-sleep=30000"], temp=temp, winstart=True,
                     winstart_options=["--break-after=5000"])
    assert result.status == 0xC000013A, result
    assert not result.ended(), result
    assert onefile_entries(temp) == []
