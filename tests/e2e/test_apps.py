"""Real applications without workarounds: a main library with a runtime library and a plug-in, the two
entries, the glibc versions the Linux launcher imports, and a Linux launcher on a kernel without pidfd."""

import json
import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import EXE_SUFFIX, LIBRARY_SUFFIX, alive_process, build_library, build_program, onefile_entries


# How the main library loads its plug-in (which imports a library of the application nothing else
# does): by full path, or by bare name with decoys of every library of the application beside the
# launcher and in the current directory, which must never be loaded. (id, host arguments)
PLUGIN_LOADS = [("by-full-path", []), ("by-bare-name-beside-decoys", ["--bare"])]


@pytest.mark.parametrize("args", [c[1] for c in PLUGIN_LOADS], ids=[c[0] for c in PLUGIN_LOADS])
def test_plugin_built_without_the_runtime_finds_it(e2e, target, temp, tmp_path, args):
    suffix = LIBRARY_SUFFIX[target]
    names = ("plugin_runtime", "plugin", "plugin_helper")
    libraries = {name: build_library(target, name) for name in names}
    if target == "linux":
        needed = subprocess.run(["objdump", "-p", str(libraries["plugin"])], capture_output=True, text=True,
                                check=True)
        assert "plugin_runtime" not in needed.stdout, "the Linux plug-in must not link the runtime"
    app = e2e.app_dir(target, tmp_path / "app", main="plugin_host",
                      extra={f"{name}{suffix}": library.read_bytes() for name, library in libraries.items()})
    (tmp_path / "bin").mkdir()
    exe = tmp_path / "bin" / f"plugins{EXE_SUFFIX[target]}"
    e2e.pack(target, app, exe)
    work = tmp_path / "work"
    work.mkdir()
    if args:
        decoy = build_library(target, "decoy").read_bytes()
        for folder in (exe.parent, work):
            for name in names:
                (folder / f"{name}{suffix}").write_bytes(decoy)
    result = e2e.run(target, exe, args, cwd=work, temp=temp)
    # 41 stored by the main library in the runtime, read back by the plug-in through the same copy,
    # plus the helper's one; a decoy's answer is 1000 or more.
    assert (result.status, result.out, result.err) == (0, '{"plugin":42}\n', ""), result
    assert onefile_entries(temp) == []


# The entry a library defining both gets: Windows has the one at ordinal 1 alone.
BOTH_ENTRIES = {"linux": "bytes", "windows": "utf16"}


def test_library_with_both_entries(e2e, target, temp):
    result = e2e.run(target, e2e.packed(target, "entries"), ["one", ""], temp=temp)
    assert (result.status, result.err) == (0, ""), result
    report = json.loads(result.out)
    assert report["entry"] == BOTH_ENTRIES[target]
    width = 2 if target == "linux" else 4
    text = [bytes.fromhex(a).decode("utf-8" if width == 2 else "utf-16-be") for a in report["argv"]]
    assert text[1:] == ["one", ""] and report["terminated"], report


# Not UTF-8, an encoded surrogate, UTF-8, empty, a space: each arrives as it was given.
BYTE_ARGUMENTS = [b"\xff\xfe", b"a\x80b", b"\xed\xa0\x80", b"\xed\xb3\xbf", b"caf\xc3\xa9", b"", b"two words"]


def test_byte_entry_gets_arguments_and_path_as_bytes(e2e, tmp_path):
    # A temporary folder whose name is not UTF-8: the library's path keeps the byte.
    temp = tmp_path / os.fsdecode(b"t\xffmp")
    exe = e2e.packed("linux", "entries")
    result = e2e.run("linux", exe, BYTE_ARGUMENTS, temp=temp)
    assert (result.status, result.err) == (0, ""), result
    report = json.loads(result.out)
    assert report["entry"] == "bytes" and report["terminated"], report
    argv = [bytes.fromhex(a) for a in report["argv"]]
    assert argv == [os.fsencode(Path(exe).resolve()), *BYTE_ARGUMENTS]
    self_path = bytes.fromhex(report["self"])
    assert re.fullmatch(re.escape(os.fsencode(temp)) + rb"/onefile_[^/]+/app\.so", self_path), self_path
    assert onefile_entries(temp) == []


def test_linux_launcher_needs_no_glibc_above_2_34(e2e):
    dump = subprocess.run(["objdump", "-T", str(e2e.probe_exe("linux"))], capture_output=True, text=True,
                          check=True)
    versions = {tuple(map(int, v.split("."))) for v in re.findall(r"\bGLIBC_(\d+(?:\.\d+)+)", dump.stdout)}
    assert versions, dump.stdout
    assert max(versions) <= (2, 34), [line for line in dump.stdout.splitlines() if "GLIBC_2.3" in line]


# How the pidfd calls are refused (apps/nopidfd.c): as before Linux 5.3, by a container's filter, and
# as on Linux 5.3, whose waitid does not take a pidfd.
REFUSALS = ["enosys", "eperm", "nowaitid"]

RUN_CASES = [
    # (id, probe arguments, SIGTERM to the parent, expected status, the application ends by itself)
    ("normal run", ["--probe-exit=7"], False, 7, True),
    ("TERM passed on: the application dies of it", ["--probe-sleep=30000"], True, -signal.SIGTERM, False),
    ("TERM ignored: the application runs on to its end", ["--probe-ignore", "--probe-sleep=1500", "--probe-exit=4"],
     True, 4, True),
    ("the application dies of a signal: so does the launcher", ["--probe-raise=6"], False, -signal.SIGABRT, False),
]


@pytest.mark.parametrize("refusal", REFUSALS)
@pytest.mark.parametrize("args,interrupt,status,ends_itself", [c[1:] for c in RUN_CASES],
                         ids=[c[0] for c in RUN_CASES])
def test_linux_launcher_without_pidfd(e2e, temp, refusal, args, interrupt, status, ends_itself):
    starter = build_program("nopidfd")
    running = e2e.start("linux", e2e.probe_exe("linux"), args, temp=temp, prefix=[str(starter), refusal])
    child = running.wait_report()["pid"]
    if interrupt:
        assert len(onefile_entries(temp)) == 1
        running.signal(signal.SIGTERM)
    result = running.finish(timeout=40)
    assert (result.status, result.err) == (status, ""), result
    assert result.ended() == ends_itself, result
    assert not alive_process(child), "the application must not outlive the launcher"
    assert onefile_entries(temp) == []
