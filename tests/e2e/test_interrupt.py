"""Interruption of a running parent with real signals.

Linux: SIGINT, SIGQUIT, SIGHUP and SIGTERM stand for the console's events. The child runs in a process
group of its own, so one sent to the parent's group reaches the parent alone, as one sent to the parent
does: either way the parent passes it on once, and the application decides. The parent sets no deadline
of its own: it waits for the child however long it runs on, removes the per-run folder and ends as the
child ended: with its status, or dying of the same signal. test_lifetime.py has an application that
handles the signals, and test_safety.py interruptions during unpacking.

Windows under Wine: see test_signal_under_wine below for what Wine delivers.
"""

import json
import signal

import pytest

from conftest import alive_process as alive, onefile_entries, parts_of, process_start


HANDLES_AND_RUNS_ON = ["--probe-signals", "--probe-keep-going"]

SIGNAL_CASES = [
    # (id, signals, sent to the whole process group (as timeout or a shell's kill %1 do), probe
    #  arguments, the parent's status (or the statuses, when two signals race in the child), the child
    #  ran to its end). A child that handles the signals reports each one it got, which must be each one
    #  sent: the launcher passed them on and was not ended by them.
    ("INT to the group: the child dies of it", [signal.SIGINT], True, ["--probe-sleep=30000"], -signal.SIGINT,
     False),
    ("TERM to the parent: passed on, the child dies of it", [signal.SIGTERM], False, ["--probe-sleep=30000"],
     -signal.SIGTERM, False),
    ("HUP to the parent: passed on, the child dies of it", [signal.SIGHUP], False, ["--probe-sleep=30000"],
     -signal.SIGHUP, False),
    ("QUIT to the group: the child dies of it", [signal.SIGQUIT], True, ["--probe-sleep=30000"], -signal.SIGQUIT,
     False),
    ("TERM to the parent, handled: the child ends with its own status", [signal.SIGTERM], False,
     ["--probe-signals", "--probe-interrupted=42", "--probe-sleep=30000"], 42, False),
    ("INT to the group, handled: the child runs on past 5 s", [signal.SIGINT], True,
     [*HANDLES_AND_RUNS_ON, "--probe-sleep=8000"], 9, True),
    ("QUIT to the group, handled: the child runs on past 5 s", [signal.SIGQUIT], True,
     [*HANDLES_AND_RUNS_ON, "--probe-sleep=8000"], 9, True),
    ("TERM to the parent, handled: the child runs on past 5 s", [signal.SIGTERM], False,
     [*HANDLES_AND_RUNS_ON, "--probe-sleep=8000"], 9, True),
    ("INT then TERM at once, handled: the child runs on", [signal.SIGINT, signal.SIGTERM], True,
     [*HANDLES_AND_RUNS_ON, "--probe-sleep=3000"], 9, True),
    ("TERM then HUP at once: passed on, the child dies of one", [signal.SIGTERM, signal.SIGHUP], False,
     ["--probe-sleep=30000"], (-signal.SIGTERM, -signal.SIGHUP), False),
]


def signals_received(result):
    return [json.loads(line)["number"] for line in result.out.splitlines() if line.startswith('{"event":"signal"')]


@pytest.mark.parametrize("signals,group,args,status,ends_itself", [c[1:] for c in SIGNAL_CASES],
                         ids=[c[0] for c in SIGNAL_CASES])
def test_interrupted_parent_on_linux(e2e, temp, signals, group, args, status, ends_itself):
    running = e2e.start("linux", e2e.probe_exe("linux"), [*args, "--probe-exit=9"], temp=temp)
    report = running.wait_report()
    child = report["pid"]
    born = process_start(child)
    assert alive(child) and len(onefile_entries(temp)) == 1
    for number in signals:
        running.signal(number, group=group)
    result = running.finish(timeout=60)

    assert result.status in (status if isinstance(status, tuple) else (status,)), result
    assert result.err == ""
    assert sorted(signals_received(result)) == (sorted(signals) if "--probe-signals" in args else []), result
    assert result.ended() == ends_itself, result
    assert not alive(child, born), "the child must not outlive the parent"
    assert onefile_entries(temp) == []


# Wine hands none of these signals to a GUI-subsystem program as a console control event: SIGINT is
# ignored (the program runs on), SIGTERM, SIGHUP and SIGQUIT end the Wine process at once without any
# handler running, which is Wine's doing and nothing the launcher can see. So SIGINT is sent: the run
# must go on undisturbed and clean up as usual, while the application, which would report the event and
# end with status 42, never gets it (an expected failure that pins what Wine does). The handler's logic
# itself is tested by the unit tests, Ctrl+C at a console by test_lifetime.py.
WINE_SIGNALS = "Wine delivers no console control event to a Windows program for a Unix signal"


def test_signal_under_wine(e2e, temp):
    running = e2e.start("windows", e2e.probe_exe("windows"),
                        ["--probe-signals", "--probe-interrupted=42", "--probe-sleep=1500", "--probe-exit=9"],
                        temp=temp)
    running.wait_report()
    running.signal(signal.SIGINT)
    result = running.finish(timeout=40)
    parts_of("windows", [
        ("cleaned up", onefile_entries(temp) == [], onefile_entries(temp)),
        ("the run went on or ended as the application chose", result.status in (9, 42), result),
        ("delivered", signals_received(result) == [0] and result.status == 42, result),
    ], {"delivered": WINE_SIGNALS})
