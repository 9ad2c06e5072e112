"""dist/bin/bralix-pack.exe, the packer built for Windows, run under Wine: the same input and options give
the same bytes as the Linux packer's, whatever the core count; it looks inside launchers of either target;
its checks of the main library refuse as the Linux packer's do; and paths with names outside ASCII work."""

import os
import signal
import subprocess
import time

import pytest

from conftest import DIST, build_library, packer, tree_on_disk, windows_path

WINDOWS_PACKER = DIST / "bin" / "bralix-pack.exe"
EPOCH = {"SOURCE_DATE_EPOCH": "1700000000"}
MAIN_NAMES = {"linux": "libapp.so", "windows": "app.dll"}
# Names outside ASCII, in the folder given on the command line, in the tree and in the output's name.
APP_FOLDER = "appé中"
UNICODE_FILE = "données/日本語 ü.txt"


def windows_packer():
    if not WINDOWS_PACKER.is_file():
        pytest.fail(f"{WINDOWS_PACKER} is missing: run scripts/build first")
    return WINDOWS_PACKER


def cores(count):
    """taskset's list of the first `count` cores this process may use (all of them for None)."""
    usable = sorted(os.sched_getaffinity(0))
    return ",".join(map(str, usable[:count] if count else usable))


def run_windows(e2e, args, count=None, env=None):
    """The Windows packer under Wine in the harness's prefix, on `count` cores; paths as Z:\\ paths."""
    args = [windows_path(a) if isinstance(a, os.PathLike) else a for a in args]
    command = ["taskset", "-c", cores(count), *e2e.command("windows", windows_packer(), args)]
    return subprocess.run(command, env=e2e.environment("windows", env=env), capture_output=True, timeout=600)


def run_linux(args, count=None, env=None):
    full_env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    full_env.update(env or {})
    command = ["taskset", "-c", cores(count), str(packer()), *map(str, args)]
    return subprocess.run(command, env=full_env, capture_output=True, timeout=600)


def stderr_text(done):
    """The packer's own lines, without what Wine itself may print."""
    return "".join(line for line in done.stderr.decode(errors="replace").splitlines(keepends=True)
                   if not line.startswith(("wine:", "wineserver:")))


def application(folder, target):
    """A tree whose content is large enough (2.5 MiB of text at a 1 MiB window) for several compression
    jobs, with names outside ASCII."""
    folder.mkdir(parents=True)
    (folder / MAIN_NAMES[target]).write_bytes(build_library(target, "minimal").read_bytes())
    words = [bytes([97 + (i * 7 + j) % 26 for j in range(3 + i % 6)]) for i in range(1500)]
    text = b" ".join(words[(i * 7919) % len(words)] for i in range(400000))
    (folder / "big.txt").write_bytes(text[: 5 << 19])
    (folder / UNICODE_FILE).parent.mkdir()
    (folder / UNICODE_FILE).write_bytes("naïve\n".encode())
    return folder


@pytest.fixture
def work(tmp_path):
    """The test's files, apart from the folders the harness makes for a run (temp, run-home...)."""
    folder = tmp_path / "work"
    folder.mkdir()
    return folder


@pytest.mark.parametrize("count", [1, None], ids=["one-core", "all-cores"])
@pytest.mark.parametrize("kind", ["archive", "linux-launcher", "windows-launcher"])
def test_both_packers_write_the_same_bytes(e2e, work, kind, count):
    target = "windows" if kind == "windows-launcher" else "linux"
    app = application(work / APP_FOLDER, target)
    options = ["--level", "3", "--window-log", "20", "--main", MAIN_NAMES[target], "--quiet"]
    if kind != "archive":
        # The product is named: unset, it would be each output's own name.
        options += ["--target", target, "--product", "app"]
    output = "--write-blob" if kind == "archive" else "-o"
    from_linux, from_windows = work / "linux-é.out", work / "windows-é.out"
    done = run_linux([*options, output, from_linux, app], count, EPOCH)
    assert done.returncode == 0, done.stderr
    done = run_windows(e2e, [*options, output, from_windows, app], count, EPOCH)
    assert done.returncode == 0, stderr_text(done)
    assert from_windows.read_bytes() == from_linux.read_bytes()
    # Packed again over the output it made: replaced in one rename, the same bytes.
    from_windows.write_bytes(b"old")
    done = run_windows(e2e, [*options, output, from_windows, app], count, EPOCH)
    assert done.returncode == 0, stderr_text(done)
    assert from_windows.read_bytes() == from_linux.read_bytes()
    # Nothing else is left beside the output.
    assert sorted(p.name for p in work.iterdir()) == sorted([APP_FOLDER, from_linux.name, from_windows.name])


@pytest.fixture(params=["linux", "windows"])
def launcher(request, e2e, tmp_path):
    """A launcher of the target made by the Linux packer around the application tree."""
    target = request.param
    app = application(tmp_path / APP_FOLDER, target)
    exe = tmp_path / ("launcher-é" + (".exe" if target == "windows" else ""))
    e2e.pack(target, app, exe, "--level", "3", main=MAIN_NAMES[target])
    return app, exe


def test_list_and_verify_print_what_the_linux_packer_prints(e2e, launcher):
    _, exe = launcher
    for verb in ("--list", "--verify"):
        expected = run_linux([verb, exe])
        assert expected.returncode == 0, expected.stderr
        done = run_windows(e2e, [verb, exe])
        assert done.returncode == 0, stderr_text(done)
        assert done.stdout == expected.stdout


def test_list_names_the_files_outside_ascii(e2e, launcher):
    _, exe = launcher
    done = run_windows(e2e, ["--list", exe])
    assert done.returncode == 0, stderr_text(done)
    assert f" {UNICODE_FILE}\n".encode() in done.stdout


def test_verify_refuses_a_changed_archive(e2e, launcher, tmp_path):
    _, exe = launcher
    changed = tmp_path / "changed"
    data = bytearray(exe.read_bytes())
    # A byte of the compressed stream, well inside the archive: the archive id no longer matches.
    listing = run_linux(["--list", exe]).stdout.decode()
    offset = int(next(line for line in listing.splitlines() if line.startswith("archive:")).split()[-1])
    data[offset + 4000] ^= 0xFF
    changed.write_bytes(bytes(data))
    done = run_windows(e2e, ["--verify", changed])
    assert done.returncode == 2
    assert "the archive was changed" in stderr_text(done)


def test_extract_writes_the_tree_the_linux_packer_writes(e2e, launcher, tmp_path):
    app, exe = launcher
    into = tmp_path / "sortie-é"
    done = run_windows(e2e, ["--extract", exe, into])
    assert done.returncode == 0, stderr_text(done)
    assert tree_on_disk(into) == tree_on_disk(app)


# (target, the main library given, what the one error line says after the library's name)
REFUSALS = [
    ("linux", lambda: build_library("windows", "minimal"),
     "is a Windows (PE) file, not a Linux shared library"),
    ("windows", lambda: build_library("linux", "minimal"),
     "is an ELF file (a Linux library), not a Windows DLL"),
    ("linux", lambda: build_library("linux", "noentry"),
     "exports neither bralix_onefile_main nor bralix_onefile_entry: define one of them"),
    ("windows", lambda: build_library("windows", "noentry"),
     "does not export bralix_onefile_entry at ordinal 1"),
]


@pytest.mark.parametrize("option", ["-o", "--write-blob"])
@pytest.mark.parametrize("target, library, problem", REFUSALS, ids=[f"{r[0]}-{i}" for i, r in enumerate(REFUSALS)])
def test_main_library_refusals_match_the_linux_packer(e2e, work, target, library, problem, option):
    app = work / APP_FOLDER
    app.mkdir()
    main = app / MAIN_NAMES[target]
    main.write_bytes(library().read_bytes())
    done = run_windows(e2e, ["--target", target, "--main", main.name, option, work / "out", app])
    line = stderr_text(done)
    assert done.returncode == 2, line
    assert line.startswith(f"bralix-pack: error: main library '{windows_path(main)}' {problem}"), line
    assert line.count("\n") == 1
    assert sorted(p.name for p in work.iterdir()) == [APP_FOLDER]


@pytest.mark.parametrize("target", ["linux", "windows"])
def test_a_launcher_the_windows_packer_makes_runs(e2e, work, target):
    app = application(work / APP_FOLDER, target)
    exe = work / ("made-é" + (".exe" if target == "windows" else ""))
    done = run_windows(e2e, ["--target", target, "--main", MAIN_NAMES[target], "--level", "3", "-o", exe, app])
    assert done.returncode == 0, stderr_text(done)
    if target == "linux":
        # Windows files have no executable bit to set: the Linux launcher gets it on the Linux machine.
        exe.chmod(0o755)
    # The minimal entry returns 0 when it is given its arguments.
    assert e2e.run(target, exe, ["one"]).status == 0
    # The checks come first: a spec the launcher must not use is refused as by the Linux packer.
    done = run_windows(e2e, ["--spec", "{TEMP}/fixed", "--main", "libapp.so", "-o", work / "out", app])
    assert done.returncode == 2
    assert "--spec '{TEMP}/fixed' holds none of {PID}" in stderr_text(done)
    assert not (work / "out").exists()


def test_refusals_of_the_verbs_match_the_linux_packer(e2e, launcher, work):
    """Damaged and foreign files, and folders --extract must not write into: the same status and line
    from both packers, but for the form of the paths."""
    app, exe = launcher
    image = exe.read_bytes()
    name = "données\\日本語 ü.txt".encode("utf-16-le")
    (work / "renamed").write_bytes(image.replace(name, "données\\日本語 ü.tx?".encode("utf-16-le"), 1))
    (work / "cut").write_bytes(image[: len(image) // 2])
    (work / "empty").write_bytes(b"")
    (work / "full").mkdir()
    (work / "full" / "keep").write_bytes(b"keep")
    (work / "a file").write_bytes(b"keep")
    cases = [
        ["--list", work / "renamed"],
        ["--extract", work / "renamed", work / "new"],
        ["--list", work / "cut"],
        ["--verify", work / "empty"],
        ["--list", work / "full"],
        ["--list", work / "missing"],
        ["--extract", exe, work / "full"],
        ["--extract", exe, work / "a file"],
    ]
    for args in cases:
        expected = run_linux(args)
        done = run_windows(e2e, args)
        assert (done.returncode, done.stdout) == (expected.returncode, expected.stdout) == (2, b""), args
        shown = stderr_text(done)
        for path in args[1:]:
            shown = shown.replace(windows_path(path), str(path))
        said = expected.stderr.decode()
        if "cannot read" in said:
            # The system's own words for a missing file differ.
            assert shown.startswith(said.rsplit(": ", 1)[0] + ": "), (args, shown)
        else:
            assert shown == said, args
    assert sorted(p.name for p in work.iterdir()) == ["a file", "cut", "empty", "full", "renamed"]
    assert [p.name for p in (work / "full").iterdir()] == ["keep"]


def test_ctrl_c_removes_the_output_being_written(e2e, work):
    """Wine turns SIGINT into the console's Ctrl+C: the half-written archive beside the output goes."""
    app = work / APP_FOLDER
    app.mkdir()
    (app / "libapp.so").write_bytes(build_library("linux", "minimal").read_bytes())
    (app / "noise.bin").write_bytes(os.urandom(48 << 20))
    args = ["--main", "libapp.so", "--level", "19", "--write-blob", windows_path(work / "out.blob"),
            windows_path(app)]
    process = subprocess.Popen(e2e.command("windows", windows_packer(), args), env=e2e.environment("windows"),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        # Until the archive is being written into the file beside the output, which is open then.
        while not any(p.name.startswith(".out.blob.bralix-") and p.stat().st_size > 0 for p in work.iterdir()):
            assert process.poll() is None, process.stderr.read()
            time.sleep(0.01)
        process.send_signal(signal.SIGINT)
        process.wait(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert sorted(p.name for p in work.iterdir()) == [APP_FOLDER]
