"""What removal of the per-run folder may touch: nothing on another file system mounted inside it,
everything the application made read-only, and all of it under the resource limits a user may set.

The mounts are made in a private mount namespace of the test's own (`unshare -m`), entered with
`nsenter` while the keeper waits; under Wine the namespace has a wineserver of its own, on a linked
copy of the prefix."""

import errno
import json
import os
import shutil
import signal
import subprocess

import pytest

from conftest import (LOCK_FILE, Running, assert_system_error, native_path, onefile_entries, pack_keeper, parts_of,
                      tree_on_disk, unix)


def start_in_namespace(e2e, target, exe, temp, tmp_path, args):
    command = ["unshare", "-m", "--propagation", "private", *map(os.fsdecode, e2e.command(target, exe, args))]
    env = e2e.environment(target, None, temp)  # after the command, which makes the prefix
    if target == "windows":
        prefix = tmp_path / "wineprefix"
        subprocess.run(["cp", "-al", env["WINEPREFIX"], str(prefix)], check=True)
        env["WINEPREFIX"] = str(prefix)
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    return Running(process, target), env


def end_namespace_wine(target, env):
    if target == "windows":
        subprocess.run(["wineserver", "-k"], env=env)
        shutil.rmtree(env["WINEPREFIX"], ignore_errors=True)


MOUNTED = {"data.txt": b"mounted data", "sub/deeper.txt": b"mounted too"}

WINE_MOUNTS = ("Wine shows the Windows program a Unix mount point as a plain folder of the same volume and "
               "final path: the launcher cannot tell it, and removes what is mounted there (the mount point itself "
               "stays, as the system refuses to remove it)")


def test_removal_leaves_a_mount_point_and_what_is_mounted(e2e, target, temp, tmp_path):
    exe, _ = pack_keeper(e2e, target, tmp_path, {"a/f.txt": b"f"})
    mounted = tmp_path / "mounted"
    for name, data in MOUNTED.items():
        (mounted / name).parent.mkdir(parents=True, exist_ok=True)
        (mounted / name).write_bytes(data)
    go = tmp_path / "go"
    running, env = start_in_namespace(e2e, target, exe, temp, tmp_path, [f"--keeper-wait={native_path(target, go)}"])
    try:
        folder = unix(target, running.wait_report()["folder"])
        (folder / "a" / "mount").mkdir()
        (folder / "a" / "beside.txt").write_bytes(b"the application's")
        # A bind mount of a folder of the same file system: the same device, another mount.
        subprocess.run(["nsenter", "-t", str(running.pid), "-m", "mount", "--bind", str(mounted),
                        str(folder / "a" / "mount")], check=True)
        go.touch()
        result = running.finish()
    finally:
        go.touch()
        if running.process.poll() is None:
            running.kill()
            running.process.wait()
        end_namespace_wine(target, env)
    try:
        assert result.status == 0, result
        # Outside the namespace the mount is gone: what stays of the folder is the empty mount point, the
        # folders above it and the lock file, which lets a later run reclaim the rest.
        left = onefile_entries(temp)
        kept = sorted(p.relative_to(temp / left[0]).as_posix() for p in (temp / left[0]).rglob("*")) \
            if len(left) == 1 else left
        parts_of(target, [("mounted", tree_on_disk(mounted) == MOUNTED, tree_on_disk(mounted)),
                          ("rest removed", kept == sorted([LOCK_FILE, "a", "a/mount"]), kept)],
                 {"mounted": WINE_MOUNTS})
    finally:
        subprocess.run(["rm", "-rf", str(temp)])


# ---- read-only entries -------------------------------------------------------------------------------

# Root may write into any folder, so on Linux the launcher runs without that power: as an ordinary owner.
AS_AN_ORDINARY_OWNER = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]


def plant_read_only(target, folder, outside):
    """What an application may leave read-only in its folder; on Linux a link in it to a folder outside
    whose mode must stay as it is."""
    if target == "linux":
        for name, mode in (("r-x", 0o500), ("none", 0), ("search-only", 0o100)):
            (folder / name / "deeper").mkdir(parents=True)
            (folder / name / "deeper" / "f").write_bytes(b"read-only")
            (folder / name / "deeper").chmod(0o500)
            (folder / name).chmod(mode)
        (folder / "r-x").chmod(0o700)
        (folder / "r-x" / "link").symlink_to(outside, target_is_directory=True)
        (folder / "r-x").chmod(0o500)
        folder.chmod(0o500)
    else:
        # Wine shows a file without write bits as read-only.
        for name in ("read-only.txt", "sub/read-only.txt"):
            (folder / name).parent.mkdir(exist_ok=True)
            (folder / name).write_bytes(b"read-only")
            (folder / name).chmod(0o444)


def test_read_only_entries_the_application_made_are_removed(e2e, target, temp, tmp_path):
    exe, _ = pack_keeper(e2e, target, tmp_path, {"a/f.txt": b"f"})
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_bytes(b"keep")
    outside.chmod(0o500)
    go = tmp_path / "go"
    running = e2e.start(target, exe, [f"--keeper-wait={native_path(target, go)}"], temp=temp,
                        prefix=AS_AN_ORDINARY_OWNER if target == "linux" else ())
    try:
        folder = unix(target, running.wait_report()["folder"])
        plant_read_only(target, folder, outside)
        go.touch()
        result = running.finish()
    finally:
        go.touch()
        if running.process.poll() is None:
            running.kill()
            running.process.wait()
    try:
        assert result.status == 0, result
        assert onefile_entries(temp) == []
        assert outside.stat().st_mode & 0o7777 == 0o500
        assert tree_on_disk(outside) == {"keep.txt": b"keep"}
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", str(temp)])
        subprocess.run(["rm", "-rf", str(temp)])


# ---- resource limits (Linux) -------------------------------------------------------------------------

def test_file_size_limit_while_unpacking_is_the_unpack_error(e2e, temp, tmp_path):
    # A limit below one file of the archive: its write fails with EFBIG instead of SIGXFSZ ending the
    # launcher with a cut folder.
    exe, _ = pack_keeper(e2e, "linux", tmp_path, {"big.bin": bytes(300_000), "z/after.txt": b"after"})
    result = e2e.run("linux", exe, temp=temp, prefix=["prlimit", "--fsize=100000:100000", "--"])
    assert_system_error(result, errno.EFBIG, None)
    assert onefile_entries(temp) == []


@pytest.mark.parametrize("ignored", [False, True], ids=["default", "ignored"])
def test_the_application_keeps_its_own_file_size_signal(e2e, temp, ignored):
    # Ignored while unpacking only: the application gets the disposition the launcher was started with.
    command = e2e.command("linux", e2e.probe_exe("linux"), ["--probe-file-size-signal"])

    def start():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignored else signal.SIG_DFL)

    done = subprocess.run(command, env=e2e.environment("linux", None, temp), capture_output=True,
                          preexec_fn=start, timeout=60)
    events = [json.loads(line) for line in done.stdout.decode().splitlines() if '"file-size-signal"' in line]
    assert (done.returncode, events) == (0, [{"event": "file-size-signal", "ignored": ignored}]), done
    assert onefile_entries(temp) == []


# (id, the application's files, the limit of descriptors, the error that names what ran out). Beyond
# the standard three the launcher holds its per-run folder and its lock on it open; unpacking adds the
# folder of the file being written and the file; removal needs two more, or one in a tree a level deep.
DESCRIPTORS = [
    ("flat-at-6", {}, 6, None),
    ("nested-at-7", {"a/b/f.txt": b"f"}, 7, None),
    # The folders held open on the way let go of all but the file's own.
    ("deep-at-7", {"a/b/c/d/e/f.txt": b"f", "a/b/g.txt": b"g", "a/h.txt": b"h"}, 7, None),
    ("nested-at-6", {"a/f.txt": b"f"}, 6, errno.EMFILE),
]


@pytest.mark.parametrize("case", DESCRIPTORS, ids=[c[0] for c in DESCRIPTORS])
def test_few_descriptors_run_or_name_what_ran_out_and_leave_nothing(e2e, temp, tmp_path, case):
    _, extra, limit, error = case
    exe, _ = pack_keeper(e2e, "linux", tmp_path, extra)
    result = e2e.run("linux", exe, temp=temp, prefix=["prlimit", f"--nofile={limit}:{limit}", "--"])
    if error is None:
        assert (result.status, result.err) == (0, ""), result
    else:
        assert_system_error(result, error, None)
    assert onefile_entries(temp) == []
