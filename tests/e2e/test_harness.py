"""The harness itself: it refuses, before anything runs, an environment in which a launcher could
reach a folder outside the test's scratch folders, and it reads the Wine prefix's temporary folder
back, making a prefix that lost it right again."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import (WINE_TEMP_VARIABLE, WINEPREFIX, escapes, prefix_escapes, prepare_prefix, read_prefix,
                      wine_tool_env, windows_path)

NO_PASSWORD_ENTRY = 54321


def good_environment(target, scratch):
    env = {"HOME": str(scratch / "home"), "XDG_CACHE_HOME": str(scratch / "cache")}
    if target == "linux":
        env["TMPDIR"] = str(scratch / "temp")
    else:
        env.update(WINEPREFIX=str(WINEPREFIX), **{WINE_TEMP_VARIABLE: windows_path(scratch / "temp")})
    return env


# (id, target, changes to a confined environment ({name: value or None to remove}; "{s}" is the
# scratch folder), the run's user or None for ours, what the refusal names or None when confined)
ENVIRONMENTS = [
    ("confined-linux", "linux", {}, None, None),
    ("confined-windows", "windows", {}, None, None),
    ("cache-from-a-home-inside", "linux", {"XDG_CACHE_HOME": None}, None, None),
    ("no-home-for-a-user-without-one", "linux", {"HOME": None}, NO_PASSWORD_ENTRY, None),
    ("tmpdir-of-the-machine", "linux", {"TMPDIR": "/tmp"}, None, "TMPDIR is /tmp"),
    ("tmpdir-missing", "linux", {"TMPDIR": None}, None, "TMPDIR is /tmp"),
    ("tmpdir-empty", "linux", {"TMPDIR": ""}, None, "TMPDIR is /tmp"),
    ("tmpdir-relative-out", "linux", {"TMPDIR": "../../../../../../../../tmp"}, None, "TMPDIR"),
    ("tmpdir-dot-dot-out", "linux", {"TMPDIR": "{s}/temp/../../../../../../../../tmp"}, None, "TMPDIR"),
    ("tmpdir-through-a-link", "linux", {"TMPDIR": "{s}/to-tmp/sub"}, None, "TMPDIR"),
    ("home-of-the-machine", "linux", {"HOME": "/root"}, None, "HOME is /root"),
    ("home-missing-for-a-user-with-one", "linux", {"HOME": None}, 0, "home folder of the run's user"),
    ("cache-of-the-machine", "linux", {"XDG_CACHE_HOME": "/root/.cache"}, None, "XDG_CACHE_HOME"),
    ("relative-cache-falls-back-to-home", "linux", {"XDG_CACHE_HOME": "cache", "HOME": "/root"}, None,
     "HOME/.cache"),
    ("wine-temp-of-the-machine", "windows", {WINE_TEMP_VARIABLE: "Z:\\tmp"}, None, WINE_TEMP_VARIABLE),
    ("wine-temp-missing", "windows", {WINE_TEMP_VARIABLE: None}, None, WINE_TEMP_VARIABLE),
    ("wine-temp-on-another-drive", "windows", {WINE_TEMP_VARIABLE: "C:\\users"}, None, "not a path on drive Z:"),
    ("another-prefix", "windows", {"WINEPREFIX": "/root/.wine"}, None, "WINEPREFIX"),
    ("home-of-the-machine-under-wine", "windows", {"HOME": "/root"}, None, "HOME is /root"),
]


@pytest.mark.parametrize("target, changes, user, named", [c[1:] for c in ENVIRONMENTS],
                         ids=[c[0] for c in ENVIRONMENTS])
def test_the_check_refuses_every_folder_outside_the_scratch_folder(tmp_path, target, changes, user, named):
    (tmp_path / "to-tmp").symlink_to("/tmp")
    env = good_environment(target, tmp_path)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value.replace("{s}", str(tmp_path))
    problems = escapes(target, env, [tmp_path], cwd=str(tmp_path), user=user)
    if named is None:
        assert problems == []
    else:
        assert problems and any(named in line for line in problems), problems


def test_a_privileged_run_is_refused_a_spec_in_the_dropped_tmpdir(tmp_path):
    problems = escapes("linux", good_environment("linux", tmp_path), [tmp_path], temp_dropped=True)
    assert any("drops TMPDIR" in line for line in problems), problems


def stand_in(tmp_path, mode=0o755):
    """A stand-in for a launcher whose spec holds {TEMP}: a script that leaves a trace when it runs."""
    trace = tmp_path / "ran"
    program = tmp_path / "program"
    program.write_bytes(f"#!/bin/sh\ntouch '{trace}'\nexit 0\n".encode() + "{TEMP}/x_{PID}".encode("utf-16-le"))
    program.chmod(mode)
    return program, trace


# Ways a run gets AT_SECURE, for which the C library drops TMPDIR: (id, the file's mode, capabilities
# given to it, the wrapper command).
PRIVILEGED = [
    ("setuid", 0o4755, None, []),
    ("setgid", 0o2755, None, []),
    ("file-capabilities", 0o755, "cap_net_bind_service=ep", []),
    ("real-and-effective-users-differ", 0o755, None, ["setpriv", "--ruid=65534", "--euid=65533", "--regid=65534"]),
]


@pytest.mark.parametrize("mode, capabilities, prefix", [c[1:] for c in PRIVILEGED], ids=[c[0] for c in PRIVILEGED])
def test_a_privileged_launcher_with_a_spec_in_tmpdir_never_starts(e2e, tmp_path, mode, capabilities, prefix):
    program, trace = stand_in(tmp_path, mode)
    if capabilities:
        subprocess.run(["setcap", capabilities, str(program)], check=True)
    with pytest.raises(pytest.fail.Exception, match="drops TMPDIR"):
        e2e.run("linux", program, prefix=prefix)
    assert not trace.exists()


def test_a_refused_run_never_starts(e2e, tmp_path):
    # The refusal comes before the stand-in runs.
    program, trace = stand_in(tmp_path)
    with pytest.raises(pytest.fail.Exception, match="TMPDIR is /tmp"):
        e2e.run("linux", program, env={"TMPDIR": "/tmp"})
    with pytest.raises(pytest.fail.Exception, match="HOME is /root"):
        e2e.start("linux", program, env={"HOME": "/root"})
    assert not trace.exists()
    assert e2e.run("linux", program).status == 0 and trace.exists()


def fake_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    (prefix / "drive_c" / "users" / "me" / "AppData" / "Local").mkdir(parents=True)
    (prefix / "dosdevices").mkdir()
    (prefix / "dosdevices" / "c:").symlink_to("../drive_c")
    (prefix / "dosdevices" / "z:").symlink_to("/")
    (prefix / "drive_c" / "users" / "linked").symlink_to("/root")
    (prefix / "drive_c" / "users" / "links-out" / "AppData" / "Local").mkdir(parents=True)
    (prefix / "drive_c" / "users" / "links-out" / "Desktop").symlink_to("/root")
    return prefix


def read_back(temp, **changes):
    seen = {"TEMP": windows_path(temp), "TMP": windows_path(temp), "TEMP_PATH": windows_path(temp) + "\\",
            "PROFILE": "C:\\users\\me", "LOCAL_APPDATA": "C:\\users\\me\\AppData\\Local"}
    return {**seen, **changes}


# (id, what the folders program read back instead, what the refusal names or None when right). The
# first broken one is what a prefix whose registry lost TEMP and TMP reads back.
READ_BACKS = [
    ("as-set", {}, None),
    ("lost-temp-and-tmp", {"TEMP": "", "TMP": "", "TEMP_PATH": "C:\\users\\me\\"}, "TEMP reads back"),
    ("temp-unexpanded", {"TEMP": "%BRALIX_E2E_TEMP%"}, "TEMP reads back"),
    ("tmp-elsewhere", {"TMP": "Z:\\tmp", "TEMP_PATH": "Z:\\tmp\\"}, "TMP reads back"),
    ("profile-of-the-machine", {"PROFILE": "Z:\\root"}, "PROFILE"),
    ("profile-with-a-link-out", {"PROFILE": "C:\\users\\links-out",
                                 "LOCAL_APPDATA": "C:\\users\\links-out\\AppData\\Local"}, "PROFILE\\Desktop"),
    ("local-appdata-through-a-link", {"LOCAL_APPDATA": "C:\\users\\linked\\AppData\\Local"}, "LOCAL_APPDATA"),
    ("local-appdata-unknown", {"LOCAL_APPDATA": ""}, "LOCAL_APPDATA"),
]


@pytest.mark.parametrize("changes, named", [c[1:] for c in READ_BACKS], ids=[c[0] for c in READ_BACKS])
def test_the_prefix_check_refuses_folders_read_back_elsewhere(tmp_path, changes, named):
    prefix = fake_prefix(tmp_path)
    problems = prefix_escapes(read_back(tmp_path / "temp", **changes), tmp_path / "temp", prefix)
    if named is None:
        assert problems == []
    else:
        assert problems and any(line.startswith(named) for line in problems), problems


def test_a_prefix_that_lost_its_temporary_folder_is_made_right(e2e, tmp_path):
    # On a copy of the session's prefix, with a server of its own: the registry files are copied, the
    # rest linked.
    e2e.ensure_wine()
    prefix, temp = tmp_path / "wineprefix", tmp_path / "wine-temp"
    subprocess.run(["cp", "-al", str(WINEPREFIX), str(prefix)], check=True)
    for registry in prefix.glob("*.reg"):
        data = registry.read_bytes()
        registry.unlink()
        registry.write_bytes(data)
    env = wine_tool_env(prefix, temp)
    temp.mkdir()
    try:
        for name in ("TEMP", "TMP"):
            subprocess.run(["wine", "reg", "delete", "HKCU\\Environment", "/v", name, "/f"], env=env, check=True,
                           capture_output=True, timeout=300)
        lost = read_prefix(prefix, temp)
        assert any(line.startswith("TEMP reads back") for line in lost), lost
        assert any(line.startswith("TMP reads back") for line in lost), lost
        assert prepare_prefix(prefix, temp) == []
        assert read_prefix(prefix, temp) == []
    finally:
        subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
        subprocess.run(["wineserver", "-w"], env=env, capture_output=True)
        shutil.rmtree(prefix, ignore_errors=True)
