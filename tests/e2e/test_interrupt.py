"""Interruption of a running parent with real signals.

Linux: SIGINT, SIGQUIT, SIGHUP and SIGTERM stand for the console's events. One a process sends to the
parent is passed to the child first (here the probe has no handler, so it dies of it unless it ignores
the signal). The parent gives a running child 5 s, kills it if it is still running, removes the
per-run folder and then dies by the signal itself, never reporting the killed child's status as its
own. test_lifetime.py has an application that handles the signals.

Windows under Wine: see WINE_SIGNAL_CASES below for what Wine delivers.
"""

import signal

import pytest

from conftest import alive_process as alive, onefile_entries, process_start


SIGNAL_CASES = [
    # (id, signals, sent to the whole process group (as a terminal does), probe arguments, the child
    #  ends by itself within the grace period)
    ("INT to the group: the child dies of it", [signal.SIGINT], True, ["--probe-sleep=30000"], False),
    ("TERM to the parent: passed on, the child dies of it", [signal.SIGTERM], False, ["--probe-sleep=30000"],
     False),
    ("HUP to the parent: passed on, the child dies of it", [signal.SIGHUP], False, ["--probe-sleep=30000"],
     False),
    ("INT to the group, ignored: the child ends in time", [signal.SIGINT], True,
     ["--probe-ignore", "--probe-sleep=1500"], True),
    ("QUIT to the group, ignored: the child is killed", [signal.SIGQUIT], True,
     ["--probe-ignore", "--probe-sleep=60000"], False),
    ("TERM to the parent, ignored: the child is killed", [signal.SIGTERM], False,
     ["--probe-ignore", "--probe-sleep=60000"], False),
    ("TERM to the parent, ignored: the child ends in time", [signal.SIGTERM], False,
     ["--probe-ignore", "--probe-sleep=1500"], True),
    ("INT then TERM at once, ignored: the child is killed", [signal.SIGINT, signal.SIGTERM], True,
     ["--probe-ignore", "--probe-sleep=60000"], False),
    ("TERM then HUP at once: passed on, the child dies of it", [signal.SIGTERM, signal.SIGHUP], False,
     ["--probe-sleep=30000"], False),
]


@pytest.mark.parametrize("signals,group,args,ends_itself", [c[1:] for c in SIGNAL_CASES],
                         ids=[c[0] for c in SIGNAL_CASES])
def test_interrupted_parent_on_linux(e2e, temp, signals, group, args, ends_itself):
    running = e2e.start("linux", e2e.probe_exe("linux"), [*args, "--probe-exit=9"], temp=temp)
    report = running.wait_report()
    child = report["pid"]
    born = process_start(child)
    assert alive(child) and len(onefile_entries(temp)) == 1
    for number in signals:
        running.signal(number, group=group)
    result = running.finish(timeout=40)

    # The parent dies by the (first) signal: the killed child's status is not passed off as its own.
    assert result.status in [-s for s in signals], result
    assert result.err == ""
    assert result.ended() == ends_itself, result
    assert not alive(child, born), "the child must not outlive the parent's clean-up"
    assert onefile_entries(temp) == []



# Wine hands none of these signals to a GUI-subsystem program as a console control event: SIGINT is
# ignored (the program runs on), SIGTERM, SIGHUP and SIGQUIT end the Wine process at once without any
# handler running, which is Wine's doing and nothing the launcher can see. The row that can hold is
# SIGINT: the run must go on undisturbed and clean up as usual. The handler's logic itself is tested
# by the unit tests.
WINE_SIGNAL_CASES = [("INT is not delivered", signal.SIGINT)]


@pytest.mark.parametrize("number", [c[1] for c in WINE_SIGNAL_CASES], ids=[c[0] for c in WINE_SIGNAL_CASES])
def test_signal_under_wine(e2e, temp, number):
    running = e2e.start("windows", e2e.probe_exe("windows"), ["--probe-sleep=1500", "--probe-exit=9"], temp=temp)
    running.wait_report()
    running.signal(number)
    result = running.finish(timeout=40)
    assert result.status == 9, result
    assert result.ended()
    assert onefile_entries(temp) == []
