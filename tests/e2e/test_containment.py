"""What removal of the per-run folder may touch: nothing on another file system mounted inside it,
everything the application made read-only, and all of it under the resource limits a user may set.

The mounts are made in a private mount namespace of the test's own (`unshare -m`), entered with
`nsenter` while the keeper waits; under Wine the namespace has a wineserver of its own, on a linked
copy of the prefix."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import (Keeper, Running, native_path, onefile_entries, pack_keeper, parts_of, tree_on_disk, unix)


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
        # Outside the namespace the mount is gone: what stays of the folder is the empty mount point and
        # the folders above it.
        left = onefile_entries(temp)
        kept = sorted(p.relative_to(temp / left[0]).as_posix() for p in (temp / left[0]).rglob("*")) \
            if len(left) == 1 else left
        parts_of(target, [("mounted", tree_on_disk(mounted) == MOUNTED, tree_on_disk(mounted)),
                          ("rest removed", kept == ["a", "a/mount"], kept)],
                 {"mounted": WINE_MOUNTS})
    finally:
        subprocess.run(["rm", "-rf", str(temp)])

