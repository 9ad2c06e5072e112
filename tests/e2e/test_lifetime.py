"""The application's lifetime, as it would be if it were run directly. Linux: it hears the signals a
process sends to the launcher, it hears a terminal's keys once, it stops and goes on with a shell's job
control, it ends when the launcher is killed outright (and what it started does not), and it runs for a
user without a home folder. Windows under Wine: the job, the console launcher in cmd, Ctrl+C at a
console."""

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

from conftest import (CTRL_C_EXIT_UNDER_WINE, EXE_SUFFIX, WINSTART, alive_process, nobody_temp, onefile_entries,
                      process_start, windows_path)


def signals_received(result):
    return [json.loads(line)["number"] for line in result.out.splitlines() if line.startswith('{"event":"signal"')]


# The application records the signal and ends with status 0 within the grace period; the parent then
# removes the folder and dies by the signal, as it would if the signal were its own to act on.
INTERRUPTIONS = [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT]


@pytest.mark.parametrize("number", INTERRUPTIONS, ids=[s.name for s in INTERRUPTIONS])
def test_signal_sent_to_the_parent_alone_reaches_the_application(e2e, temp, number):
    running = e2e.start("linux", e2e.probe_exe("linux"), ["--probe-signals", "--probe-sleep=30000"], temp=temp)
    child = running.wait_report()["pid"]
    born = process_start(child)
    running.signal(number)
    result = running.finish(timeout=40)
    assert signals_received(result) == [number], result
    assert result.status == -number, result
    assert result.err == ""
    assert not alive_process(child, born)
    assert onefile_entries(temp) == []


def test_user_signals_are_passed_on_and_change_nothing_else(e2e, temp):
    running = e2e.start("linux", e2e.probe_exe("linux"),
                        ["--probe-signals", "--probe-sleep=3000", "--probe-exit=5"], temp=temp)
    running.wait_report()
    passed = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGWINCH]
    for number in passed:
        running.signal(number)
        time.sleep(0.3)
    result = running.finish(timeout=40)
    assert signals_received(result) == passed, result
    assert (result.status, result.ended()) == (5, True), result
    assert onefile_entries(temp) == []


def run_on_a_terminal(e2e, temp, args, key):
    """Runs the probe as the foreground job of a new pseudo-terminal, types `key` once its report is
    out and returns (wait status, terminal output)."""
    command = e2e.command("linux", e2e.probe_exe("linux"), args)
    env = e2e.environment("linux", None, temp)
    pid, master = pty.fork()
    if pid == 0:
        os.execve(command[0], command, env)
    output = b""
    typed = 0
    typed_at = 0.0
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 1)
        # A key the terminal took before it had its foreground job in place is typed once more, as a
        # person would; the application still hears each key it gets exactly once.
        if typed == 1 and b'"event":"signal"' not in output and time.monotonic() - typed_at > 10:
            os.write(master, key)
            typed = 2
        if not ready:
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
        if not typed and b'{"tag"' in output and output.endswith(b"\n"):
            os.write(master, key)
            typed = 1
            typed_at = time.monotonic()
    _, status = os.waitpid(pid, 0)
    os.close(master)
    return status, output.decode("utf-8", "replace").replace("\r\n", "\n")


# The terminal signals its whole foreground group, the application among it: the launcher does not
# pass the signal on a second time.
TERMINAL_KEYS = [("ctrl-c", b"\x03", signal.SIGINT), ("ctrl-backslash", b"\x1c", signal.SIGQUIT)]


@pytest.mark.parametrize("key, number", [c[1:] for c in TERMINAL_KEYS], ids=[c[0] for c in TERMINAL_KEYS])
def test_key_typed_at_a_terminal_reaches_the_application_once(e2e, temp, key, number):
    status, output = run_on_a_terminal(e2e, temp, ["--probe-signals", "--probe-sleep=30000"], key)
    # The terminal echoes the key ("^C") in front of the line.
    received = [int(n) for n in re.findall(r'\{"event":"signal","number":(\d+)\}', output)]
    assert received == [number], output
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == number, (status, output)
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


# Ctrl+C typed at the console a console launcher runs on reaches the application and the launcher
# alike: the application gets 5 s, the folder is removed, and the launcher ends as the event's default
# handling ends a process, never with the application's status (9 when it ends by itself). (id, probe
# arguments, the application ends by itself within the grace period)
CTRL_C_CASES = [
    ("the application ends of it", ["--probe-sleep=30000"], False),
    ("the application ignores it and ends in time", ["--probe-ignore", "--probe-sleep=3000"], True),
    ("the application ignores it and is ended", ["--probe-ignore", "--probe-sleep=60000"], False),
]


@pytest.fixture(scope="module")
def console_exe(e2e, tmp_path_factory):
    folder = tmp_path_factory.mktemp("console")
    exe = folder / "tool.exe"
    e2e.pack("windows", e2e.app_dir("windows", folder / "app"), exe, "--console")
    return exe


@pytest.mark.parametrize("args, ends_itself", [c[1:] for c in CTRL_C_CASES], ids=[c[0] for c in CTRL_C_CASES])
def test_windows_console_launcher_gets_ctrl_c(e2e, temp, tmp_path, console_exe, args, ends_itself):
    typed = tmp_path / "type-ctrl-c"
    running = e2e.start("windows", console_exe, [*args, "--probe-exit=9"], temp=temp,
                        winstart_options=[f"--ctrl-c-on={windows_path(typed)}"])
    try:
        child = running.wait_report()["pid"]
        assert len(onefile_entries(temp)) == 1
        typed.touch()
        result = running.finish(timeout=60)
    finally:
        typed.touch()
        if running.process.poll() is None:
            running.kill()
    head, _, last = result.out.rstrip("\n").rpartition("\n")
    assert last.isdigit() and result.err == "", result
    assert int(last) == CTRL_C_EXIT_UNDER_WINE, result
    assert result.ended() == ends_itself, result
    assert winstart(e2e, temp, "--alive", child).strip() == "gone"
    assert onefile_entries(temp) == []


# Ctrl+Break to the console launcher's process group: the child gets its own event and ends, the
# parent removes the folder and ends as the event ends a process (STATUS_CONTROL_C_EXIT). The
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
