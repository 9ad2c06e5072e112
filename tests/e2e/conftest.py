"""End-to-end harness: builds test applications, packs them with dist/bin/bralix-pack and runs the
packed executables on Linux natively and on Windows under Wine.

Run from the repository root after scripts/test (or scripts/build) has installed dist/:
    python3 -m pytest tests/e2e

packer() is the packer under test ($BRALIX_PACK, else dist/bin/bralix-pack). Tests use the `target`
fixture (parametrised over TARGETS), or cases_for(table) where a case holds on some targets only, and
the session fixture `e2e`:
    e2e.library(target, "probe")            the built main library of tests/e2e/apps/probe.cpp
    e2e.app_dir(target, folder, ...)        an application folder holding it (and extra files)
    e2e.pack(target, app, output, ...)      bralix-pack --target T --main ... -o output app
    e2e.pack_blob(target, blob, output)     bralix-pack --target T --blob blob -o output: the one way
                                            an archive becomes a launcher (pack_archive() for archive bytes)
                                            (both take spec=: any folder spec, even one the packer
                                            refuses, written over a stand-in after the pack)
    e2e.probe_exe(target)                   the probe packed once per session
    e2e.run(target, exe, args, ...)         -> Result(status, stdout, stderr)
    e2e.start(target, exe, args, ...)       -> Running, for tests that signal or watch a run

Every run gets a private temporary folder (TMPDIR on Linux; TEMP and TMP under Wine), so that the
per-run folders a test leaves behind are found with `onefile_entries(temp)`, and a HOME and
XDG_CACHE_HOME of its own. Before anything runs, the harness checks that every folder a launcher could
use lies inside the test's scratch folders (its tmp_path and any open_folder), and refuses the run
otherwise; under Wine it reads the temporary folder back as the Windows side sees it, once per session.
"""

import json
import os
import pwd
import queue
import random
import re
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import uuid
from pathlib import Path

import pytest

import blobs

ROOT = Path(__file__).resolve().parents[2]
DIST = ROOT / "dist"
# The packer under test: $BRALIX_PACK, else the one installed in dist/.
PACKER = Path(os.environ.get("BRALIX_PACK", DIST / "bin" / "bralix-pack"))
# The installed entry header, as an application would use it (the source tree's before an install).
ENTRY_INCLUDE = DIST / "include" if (DIST / "include" / "bralix").exists() else ROOT / "include"
APPS = Path(__file__).resolve().parent / "apps"
BUILD = ROOT / "build" / "e2e"
# A prefix of our own: its registry points TEMP and TMP at BRALIX_E2E_TEMP, which every run sets.
# (Wine ignores the Unix TEMP and TMP, and a shared prefix must keep its ordinary temporary folder.)
WINEPREFIX = ROOT / "build" / "wineprefix-e2e"
WINSTART = ROOT / "build" / "windows" / "tools" / "winstart.exe"

TARGETS = ["linux", "windows"]

# The status of the abnormal end: death by SIGABRT on Linux, 3 (abort's status) on Windows.
ABORT_STATUS = {"linux": -signal.SIGABRT, "windows": 3}

# Windows ends a process on Ctrl+C with STATUS_CONTROL_C_EXIT (0xC000013A); Wine 8's default handling
# ends it with 0.
CTRL_C_EXIT_UNDER_WINE = 0

# The variable our prefix's registry builds TEMP and TMP from (Wine ignores the Unix TEMP and TMP).
WINE_TEMP_VARIABLE = "BRALIX_E2E_TEMP"

# Exports of each test application's Windows library; the first names the entry's ordinal.
APP_EXPORTS = {
    "probe": ["bralix_onefile_entry @1"],
    "minimal": ["bralix_onefile_entry @1"],
    "keeper": ["bralix_onefile_entry @1"],
    # Nothing at ordinal 1: the launcher must not find an entry.
    "noentry": ["bralix_probe_not_the_entry @2"],
    "entries": ["bralix_onefile_entry @1", "bralix_onefile_main"],
    "plugin_host": ["bralix_onefile_entry @1"],
    "plugin_runtime": ["plugin_runtime_store", "plugin_runtime_load"],
    "plugin": ["plugin_answer"],
    "plugin_helper": ["plugin_helper_one"],
    "decoy": ["plugin_answer", "plugin_helper_one", "plugin_runtime_store", "plugin_runtime_load"],
}

# The test libraries each one links, per target. The plug-in links the runtime only where the system
# requires it: on Linux it is served by the main library's, loaded RTLD_GLOBAL.
APP_LINKS = {
    "plugin_host": {"linux": ["plugin_runtime"], "windows": ["plugin_runtime"]},
    "plugin": {"linux": ["plugin_helper"], "windows": ["plugin_runtime", "plugin_helper"]},
}

LIBRARY_SUFFIX = {"linux": ".so", "windows": ".dll"}
# The per-run folder's spec when the packer is given none.
DEFAULT_SPEC = {"linux": "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}",
                "windows": "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"}
EXE_SUFFIX = {"linux": "", "windows": ".exe"}

# Lines Wine itself may print on stderr; they are not the program's.
WINE_NOISE = ("it looks like wine32 is missing", "multiarch needs to be enabled", 'execute "dpkg',
              "apt-get install wine32", "wine: ", "wineserver: ")


def windows_path(path):
    """The Windows form of a Unix path under Wine (drive Z: is the Unix root)."""
    return "Z:" + str(path).replace("/", "\\")


def native_path(target, path):
    """A Unix path as the launcher on the target reports it."""
    return str(path) if target == "linux" else windows_path(path)


def join(target, *parts):
    """Path components joined by the target's separator."""
    return ("/" if target == "linux" else "\\").join(parts)


def onefile_entries(temp):
    """Names of the per-run folders left in a temporary folder."""
    temp = Path(temp)
    return sorted(p.name for p in temp.iterdir() if p.name.startswith("onefile_")) if temp.exists() else []


def _no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def _new_session_no_core():
    _no_core_dumps()
    os.setsid()


def packer():
    """The packer under test; a test that needs it fails when it is missing."""
    if not PACKER.is_file():
        pytest.fail(f"{PACKER} is missing: run scripts/build (or scripts/test) first")
    return PACKER


def build_library(target, app):
    """Builds tests/e2e/apps/<app>.cpp into the target's shared library, once per change of it, of the
    headers beside it or of a library it links."""
    source = APPS / f"{app}.cpp"
    out_dir = BUILD / target / "apps"
    out_dir.mkdir(parents=True, exist_ok=True)
    output = out_dir / f"{app}{LIBRARY_SUFFIX[target]}"
    links = [build_library(target, name) for name in APP_LINKS.get(app, {}).get(target, [])]
    newest = max(p.stat().st_mtime for p in [source, *APPS.glob("*.h"), *links])
    if output.exists() and output.stat().st_mtime >= newest:
        return output
    common = ["-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror", "-shared", f"-I{ENTRY_INCLUDE}"]
    if target == "linux":
        command = ["g++", *common, "-fPIC", "-Wl,-rpath,$ORIGIN", "-o", str(output), str(source),
                   f"-L{out_dir}", *(f"-l:{link.name}" for link in links)]
    else:
        definition = out_dir / f"{app}.def"
        definition.write_text("EXPORTS\n" + "".join(f"    {e}\n" for e in APP_EXPORTS[app]))
        command = ["x86_64-w64-mingw32-g++", *common, "-static-libgcc", "-static-libstdc++",
                   f"-Wl,--out-implib,{output}.a", "-o", str(output), str(source), str(definition),
                   *(f"{link}.a" for link in links)]
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:
        output.unlink(missing_ok=True)
    assert built.returncode == 0, f"building {app} for {target} failed:\n{built.stderr}"
    return output


def build_program(name):
    """Builds tests/e2e/apps/<name>.c into a native program (a helper of the Linux tests), once per
    change."""
    source = APPS / f"{name}.c"
    output = BUILD / "linux" / "apps" / name
    output.parent.mkdir(parents=True, exist_ok=True)
    if output.exists() and output.stat().st_mtime >= source.stat().st_mtime:
        return output
    built = subprocess.run(["gcc", "-std=c11", "-O1", "-Wall", "-Wextra", "-Werror", "-o", str(output), str(source)],
                           capture_output=True, text=True)
    if built.returncode != 0:
        output.unlink(missing_ok=True)
    assert built.returncode == 0, f"building {name} failed:\n{built.stderr}"
    return output


def build_windows_program(name):
    """Builds tests/e2e/apps/<name>.c into a Windows console program, once per change."""
    source = APPS / f"{name}.c"
    output = BUILD / "windows" / "apps" / f"{name}.exe"
    output.parent.mkdir(parents=True, exist_ok=True)
    if output.exists() and output.stat().st_mtime >= source.stat().st_mtime:
        return output
    built = subprocess.run(["x86_64-w64-mingw32-gcc", "-std=c11", "-O1", "-Wall", "-Wextra", "-Werror", "-o",
                            str(output), str(source), "-lshell32"], capture_output=True, text=True)
    if built.returncode != 0:
        output.unlink(missing_ok=True)
    assert built.returncode == 0, f"building {name} for Windows failed:\n{built.stderr}"
    return output


# Packed with this spec, an executable can be given any other of at most its length (see respec).
STAND_IN_SPEC = "{TEMP}/" + "s" * 1000 + "_{PID}"


def respec(exe, spec):
    """Writes `spec` over the stand-in spec an executable was packed with. The test's way to a spec
    the packer refuses (a fixed folder, "." or ".."): the launcher reads its spec up to the first zero
    unit, so the rest of the stand-in's room is zeroed."""
    image = Path(exe).read_bytes()
    old = (STAND_IN_SPEC + "\0").encode("utf-16-le")
    new = (spec + "\0").encode("utf-16-le")
    assert image.count(old) == 1, f"{exe} does not hold the stand-in spec once"
    assert len(new) <= len(old), f"a spec of at most {len(STAND_IN_SPEC)} units: {spec!r}"
    Path(exe).write_bytes(image.replace(old, new.ljust(len(old), b"\0")))


# ---- keeping launchers inside the scratch folders ----------------------------------------------------

def inside(path, roots):
    """Whether a path, links and "." or ".." resolved, lies inside one of the folders `roots`."""
    real = os.path.realpath(path)
    return any(os.path.commonpath([real, os.path.realpath(root)]) == os.path.realpath(root) for root in roots)


def unix_of_windows(value):
    """The Unix path of a Z: path (the harness's Windows form of one), else None."""
    if not value or not re.match(r"^[Zz]:\\", value):
        return None
    return "/" + value[3:].replace("\\", "/")


def setpriv_ids(prefix):
    """{option: id} of the setpriv in a wrapper command: ruid, euid, rgid, egid."""
    ids = {}
    if "setpriv" not in prefix:
        return ids
    for option in prefix[list(prefix).index("setpriv") + 1:]:
        match = re.match(r"^--(re|r|e)(uid|gid)=(\d+)$", str(option))
        if match:
            for kind in ("r", "e") if match.group(1) == "re" else (match.group(1),):
                ids[kind + match.group(2)] = int(match.group(3))
    return ids


def program_file(exe, cwd=None, env=None):
    """The file that runs for `exe` (a path, relative ones from `cwd`, or a name looked up in PATH), or
    None when there is none."""
    exe = str(exe)
    if "/" not in exe:
        return shutil.which(exe, path=(env or os.environ).get("PATH"))
    path = os.path.join(cwd or os.getcwd(), exe)
    return path if os.path.isfile(path) else None


def secure_run(exe, prefix=()):
    """Whether the C library runs the launcher (the file `exe`, or None) securely (AT_SECURE), dropping
    TMPDIR: a set-user or set-group id file, file capabilities, or a wrapper that gives real and
    effective ids that differ."""
    if exe is not None and os.stat(exe).st_mode & (stat.S_ISUID | stat.S_ISGID):
        return True
    try:
        if exe is not None:
            os.getxattr(exe, "security.capability")
            return True
    except OSError:
        pass
    ids = setpriv_ids(prefix)
    return any(f"r{kind}" in ids and f"e{kind}" in ids and ids[f"r{kind}"] != ids[f"e{kind}"]
               for kind in ("uid", "gid"))


def run_user(exe, prefix=()):
    """The effective user id a launcher run by `prefix` gets."""
    if exe is not None and os.stat(exe).st_mode & stat.S_ISUID:
        return os.stat(exe).st_uid
    return setpriv_ids(prefix).get("euid", setpriv_ids(prefix).get("ruid", os.geteuid()))


def escapes(target, env, roots, cwd=None, user=None, temp_dropped=False, prefix_folder=WINEPREFIX):
    """The folders a launcher run with the environment `env` could use that lie outside every folder
    of `roots`, as lines of text (none: the run is confined). `user` is the run's effective user id
    (its password entry's home serves when HOME is missing); with temp_dropped the launcher's
    temporary folder is /tmp whatever TMPDIR says."""
    problems = []
    base = cwd or os.getcwd()

    def check(name, path):
        if not path:
            problems.append(f"{name} is not set: the launcher would fall back to a folder of the machine")
        elif not inside(os.path.join(base, path), roots):
            problems.append(f"{name} is {path}, outside the scratch folders {[str(r) for r in roots]}")

    home = env.get("HOME")
    if not home:
        try:
            home = pwd.getpwuid(os.geteuid() if user is None else user).pw_dir
        except KeyError:
            home = None  # no home at all: nothing to reach
    if home:
        check("HOME" if env.get("HOME") else "the home folder of the run's user", home)
    cache = env.get("XDG_CACHE_HOME", "")
    if cache.startswith("/"):
        check("XDG_CACHE_HOME", cache)
    elif home:
        check("the cache folder (HOME/.cache)", os.path.join(home, ".cache"))
    if target == "linux":
        if temp_dropped:
            problems.append("the C library drops TMPDIR for this privileged run, so {TEMP} would be /tmp: "
                            "give the launcher a spec inside the scratch folder")
        else:
            check("TMPDIR", env.get("TMPDIR") or "/tmp")
    else:
        if env.get("WINEPREFIX") != str(prefix_folder):
            problems.append(f"WINEPREFIX is {env.get('WINEPREFIX')}, not the checked prefix {prefix_folder}")
        value = env.get(WINE_TEMP_VARIABLE)
        if value and unix_of_windows(value) is None:
            problems.append(f"{WINE_TEMP_VARIABLE} is {value}, not a path on drive Z:")
        else:
            check(f"{WINE_TEMP_VARIABLE} (TEMP and TMP under Wine)", unix_of_windows(value))
    return problems


def prefix_escapes(seen, temp, prefix_folder, also=()):
    """What is wrong with the folders a Windows program reported in a prefix (`seen`: {name: value},
    from apps/folders.c) when the prefix's TEMP and TMP should be the Windows form of `temp`: the
    temporary folder must be exactly it, the profile folders inside the prefix (or inside `also`: the
    prefix a copy was made of, whose home its profile's links still lead to)."""
    problems = []
    want = windows_path(temp)
    for name, expected in (("TEMP", want), ("TMP", want), ("TEMP_PATH", want + "\\")):
        if seen.get(name, "").lower() != expected.lower():
            problems.append(f"{name} reads back as {seen.get(name)!r}, not {expected!r}")
    for name in ("PROFILE", "LOCAL_APPDATA"):
        value = seen.get(name, "")
        drive = re.match(r"^([A-Za-z]):\\(.*)$", value)
        path = (Path(prefix_folder) / "dosdevices" / f"{drive.group(1).lower()}:" / drive.group(2).replace("\\", "/")
                if drive else None)
        if path is None or not inside(path, [prefix_folder]):
            problems.append(f"{name} reads back as {value!r}, not a folder inside the prefix {prefix_folder}")
        elif name == "PROFILE" and path.is_dir():
            # Its Desktop, Documents... are links that a {HOME} spec could follow.
            problems += [f"PROFILE\\{entry.name} leads to {os.path.realpath(entry)}, outside the prefix"
                         for entry in sorted(path.iterdir()) if not inside(entry, [prefix_folder, *also])]
    return problems


class Result:
    """A finished run. stdout and stderr are text (undecodable bytes kept as surrogates); `out` and
    `err` have Windows line ends turned into "\\n" and Wine's own stderr lines removed."""

    def __init__(self, status, stdout, stderr, target):
        self.status = status
        self.stdout_bytes = stdout
        self.stderr_bytes = stderr
        self.stdout = stdout.decode("utf-8", "surrogateescape")
        self.stderr = stderr.decode("utf-8", "surrogateescape")
        self.target = target
        self.out = self.stdout.replace("\r\n", "\n")
        err = self.stderr.replace("\r\n", "\n")
        if target == "windows":
            err = "".join(line for line in err.splitlines(keepends=True)
                          if not any(noise in line for noise in WINE_NOISE))
        self.err = err

    def reports(self):
        """The probe's JSON reports (one per probe instance), in order of output."""
        return [json.loads(line) for line in self.out.splitlines() if line.startswith('{"tag"')]

    def report(self):
        reports = self.reports()
        assert len(reports) == 1, f"expected one probe report:\n{self}"
        return reports[0]

    def ended(self, tag=""):
        """Whether the probe with this tag reached its natural end."""
        return any(json.loads(line) == {"event": "end", "tag": tag}
                   for line in self.out.splitlines() if line.startswith('{"event"'))

    def __str__(self):
        def cut(text):
            return text if len(text) <= 3000 else text[:1500] + "\n[...]\n" + text[-1500:]

        return f"status {self.status}\n--- stdout\n{cut(self.stdout)}\n--- stderr\n{cut(self.stderr)}"

    # pytest shows an assertion's message object by its repr.
    __repr__ = __str__


class Running:
    """A run in progress. Its standard output is read on a thread, line by line."""

    def __init__(self, process, target):
        self.process = process
        self.target = target
        self.pid = process.pid
        self._lines = queue.Queue()
        self._stdout = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in iter(self.process.stdout.readline, b""):
            self._stdout.append(line)
            self._lines.put(line)
        self._lines.put(None)

    def wait_report(self, timeout=60):
        """Waits for the probe's first report and returns it."""
        while True:
            try:
                line = self._lines.get(timeout=timeout)
            except queue.Empty:
                self.kill()
                pytest.fail("no probe report within the time-out")
            if line is None:
                self.finish(5)
                pytest.fail(f"the program ended before its report:\n{self.result}")
            text = line.decode("utf-8", "surrogateescape").strip()
            if text.startswith('{"tag"'):
                return json.loads(text)

    def close_stdin(self):
        if self.process.stdin is not None and not self.process.stdin.closed:
            self.process.stdin.close()

    def signal(self, number, group=False):
        if group:
            os.killpg(self.process.pid, number)
        else:
            self.process.send_signal(number)

    def kill(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            self.process.kill()

    def finish(self, timeout=60):
        self.close_stdin()
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            self.process.wait()
            pytest.fail(f"the run did not end within {timeout} s")
        self._reader.join(timeout=timeout)
        stderr = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        self.result = Result(status, b"".join(self._stdout), stderr, self.target)
        return self.result


# Left in a prefix once wineboot has made it whole: a prefix without it was being made when its setup
# was cut short, and is made again.
PREFIX_MADE = ".bralix-e2e-made"


def wine_tool_env(prefix, temp):
    """The environment of Wine's own tools on a prefix, its TEMP and TMP pointed at `temp`. Their home
    is a folder in the prefix: wineboot links the profile's Desktop, Documents... to the home's, and
    writes menu entries below it."""
    home = Path(prefix) / "home"
    # Wine turns Unix arguments into UTF-16 by the locale's character set.
    return dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all", LC_ALL="C.UTF-8", HOME=str(home),
                XDG_CONFIG_HOME=str(home / ".config"), XDG_DATA_HOME=str(home / ".local" / "share"),
                XDG_CACHE_HOME=str(home / ".cache"), **{WINE_TEMP_VARIABLE: windows_path(temp)})


def read_prefix(prefix, temp, also=()):
    """Runs apps/folders.c in a prefix with a fresh folder below `temp` as BRALIX_E2E_TEMP; returns
    what is wrong with the folders it reads back (nothing: a launcher there stays where it should)."""
    sentinel = Path(temp) / f"check-{uuid.uuid4().hex}"
    sentinel.mkdir(parents=True)
    try:
        done = subprocess.run(["wine", str(build_windows_program("folders"))], env=wine_tool_env(prefix, sentinel),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    finally:
        sentinel.rmdir()
    seen = dict(line.split("=", 1) for line in done.stdout.decode("utf-8", "replace").replace("\r", "").splitlines()
                if "=" in line)
    if done.returncode != 0 or not seen:
        return [f"the folders program did not run in {prefix} (status {done.returncode}): "
                f"{done.stderr.decode('utf-8', 'replace')[-1000:]}"]
    return prefix_escapes(seen, sentinel, prefix, also)


def prepare_prefix(prefix, temp):
    """Makes a Wine prefix whose TEMP and TMP are BRALIX_E2E_TEMP, whatever an earlier setup that was
    cut short left, and reads them back; returns what is still wrong (nothing: ready). Leaves one
    wineserver running on it (so that no run's pipes are held open by a server it started)."""
    prefix, temp = Path(prefix), Path(temp)
    temp.mkdir(parents=True, exist_ok=True)
    env = wine_tool_env(prefix, temp)
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    problems = []
    for attempt in range(2):
        if prefix.exists() and (attempt > 0 or not (prefix / PREFIX_MADE).exists()):
            subprocess.run(["wineserver", "-k"], env=env, timeout=60, **quiet)
            subprocess.run(["wineserver", "-w"], env=env, timeout=60, **quiet)
            shutil.rmtree(prefix)
        if not prefix.exists():
            (prefix / "home").mkdir(parents=True)
            subprocess.run(["wineboot", "-i"], env=env, timeout=600, check=True, **quiet)
            # wineboot's own server ends once idle; the lasting one starts after it.
            subprocess.run(["wineserver", "-w"], env=env, timeout=120, **quiet)
            (prefix / PREFIX_MADE).touch()
        subprocess.run(["wineserver", "-p"], env=env, timeout=60, **quiet)
        for name in ("TEMP", "TMP"):
            subprocess.run(["wine", "reg", "add", "HKCU\\Environment", "/v", name, "/t", "REG_EXPAND_SZ",
                            "/d", f"%{WINE_TEMP_VARIABLE}%", "/f"], env=env, timeout=300, check=True, **quiet)
        problems = read_prefix(prefix, temp)
        if not problems:
            break
    return problems


def prepare_copied_prefix(prefix, original, temp):
    """A copy of the session's prefix for a server of its own: the session's server may not have saved
    TEMP and TMP to the registry files yet, so they are set in the copy, read back, and saved by ending
    the copy's server before a launcher runs there. Returns what is still wrong."""
    env = wine_tool_env(prefix, temp)
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    for name in ("TEMP", "TMP"):
        subprocess.run(["wine", "reg", "add", "HKCU\\Environment", "/v", name, "/t", "REG_EXPAND_SZ",
                        "/d", f"%{WINE_TEMP_VARIABLE}%", "/f"], env=env, timeout=300, check=True, **quiet)
    problems = read_prefix(prefix, temp, also=[original])
    # The server writes the registry out as it ends, each file anew (a hard link of the copy is broken,
    # never written through).
    subprocess.run(["wineserver", "-k"], env=env, timeout=60, **quiet)
    subprocess.run(["wineserver", "-w"], env=env, timeout=120, **quiet)
    return problems


class Harness:
    def __init__(self):
        self._wine_ready = False
        self._wine_started = False
        self._lock = threading.Lock()
        self._packed = {}
        # The folders the current test may let a launcher use (its tmp_path and any open_folder).
        self.scratch = []
        self.wine_temp = BUILD / "wine-temp"

    # ---- Wine ------------------------------------------------------------------------------------------

    def wine_env(self):
        return {"WINEPREFIX": str(WINEPREFIX), "WINEDEBUG": "-all", "LC_ALL": "C.UTF-8"}

    def ensure_wine(self):
        """Makes the prefix ready once per session and reads its folders back; stops the whole run when
        a launcher there could still reach a folder outside the scratch folders."""
        with self._lock:
            if self._wine_ready:
                return
            for tool in ("wine", "wineserver", "wineboot"):
                if shutil.which(tool) is None:
                    pytest.fail(f"{tool} is missing: the Windows tests need Wine (scripts/setup installs it)")
            self._wine_started = True
            problems = prepare_prefix(WINEPREFIX, self.wine_temp)
            if problems:
                pytest.exit("e2e harness: the Wine prefix would let launchers reach folders outside the scratch "
                            "folders, even after it was made again; no Windows launcher runs:\n  "
                            + "\n  ".join(problems), returncode=3)
            self._wine_ready = True

    def stop_wine(self):
        if self._wine_started:
            subprocess.run(["wineserver", "-k"], env=dict(os.environ, **self.wine_env()),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # ---- building and packing --------------------------------------------------------------------------

    def library(self, target, app):
        return build_library(target, app)

    def app_dir(self, target, folder, main="probe", extra=None):
        """An application folder with the main library of `main` as app<suffix>, plus extra files
        ({relative name: bytes}). Returns (folder, main name)."""
        folder = Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        main_name = f"app{LIBRARY_SUFFIX[target]}"
        shutil.copyfile(self.library(target, main), folder / main_name)
        for name, data in (extra or {}).items():
            path = folder / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        return folder, main_name

    def _run_packer(self, command, output, check, spec):
        if spec is not None:
            command[1:1] = ["--spec", STAND_IN_SPEC]
        done = subprocess.run(command, capture_output=True, text=True, timeout=300)
        if check:
            assert done.returncode == 0, f"{' '.join(command)} failed:\n{done.stderr}"
        if spec is not None and done.returncode == 0:
            respec(output, spec)
        return done

    def pack(self, target, app, output, *options, main=None, check=True, spec=None):
        """bralix-pack for an application folder. `app` is a folder or an app_dir() result."""
        if isinstance(app, tuple):
            app, main = app
        command = [str(packer()), "--target", target, "--main", main, "--quiet", *options,
                   "-o", str(output), str(app)]
        return self._run_packer(command, output, check, spec)

    def pack_blob(self, target, blob, output, *options, check=True, spec=None):
        command = [str(packer()), "--target", target, "--quiet", *options, "--blob", str(blob),
                   "-o", str(output)]
        return self._run_packer(command, output, check, spec)

    def packed(self, target, app, name=None):
        """An application of one test library packed once per session."""
        key = (target, app)
        if key not in self._packed:
            folder = BUILD / target / "packed" / app
            if folder.exists():
                shutil.rmtree(folder)
            app_folder = self.app_dir(target, folder / "app", main=app)
            exe = folder / f"{name or app}{EXE_SUFFIX[target]}"
            self.pack(target, app_folder, exe)
            self._packed[key] = exe
        return self._packed[key]

    def probe_exe(self, target):
        return self.packed(target, "probe")

    # ---- running ---------------------------------------------------------------------------------------

    def scratch_roots(self):
        if not self.scratch:
            pytest.fail("e2e harness: a launcher runs only inside a test, which has scratch folders", pytrace=False)
        return list(self.scratch)

    def home_of(self, temp, roots):
        """The HOME and XDG_CACHE_HOME of a run whose temporary folder is `temp`: beside it in the
        scratch folder that holds it, made for the user who owns it."""
        root = next((Path(r) for r in roots if inside(temp, [r])), Path(roots[0]))
        folders = (root / "run-home", root / "run-cache")
        owner = os.stat(temp)
        for folder in folders:
            folder.mkdir(exist_ok=True)
            if os.geteuid() == 0 and (os.stat(folder).st_uid, os.stat(folder).st_gid) != (owner.st_uid, owner.st_gid):
                os.chown(folder, owner.st_uid, owner.st_gid)
        return folders

    def environment(self, target, env=None, temp=None, cwd=None, exe=None, prefix=()):
        """The environment of a run: ours without any BRALIX_ variable, the private temporary folder, a
        HOME and XDG_CACHE_HOME in the scratch folder, then `env` (a value of None removes the
        variable). Fails the test, before anything runs, when a launcher run with it (as `exe`, after
        the wrapper command `prefix`, from `cwd`) could reach a folder outside the test's scratch
        folders."""
        roots = self.scratch_roots()
        result = {k: v for k, v in os.environ.items()
                  if not k.startswith("BRALIX_") and k not in ("TMPDIR", "TEMP", "TMP", "HOME", "XDG_CACHE_HOME")}
        temp = Path(temp) if temp is not None else Path(roots[0]) / "temp"
        temp.mkdir(parents=True, exist_ok=True)
        home, cache = self.home_of(temp, roots)
        result.update(HOME=str(home), XDG_CACHE_HOME=str(cache))
        if target == "linux":
            result["TMPDIR"] = str(temp)
        else:
            self.ensure_wine()
            result.update(self.wine_env())
            result[WINE_TEMP_VARIABLE] = windows_path(temp)
        for name, value in (env or {}).items():
            if value is None:
                result.pop(name, None)
            else:
                result[name] = value
        linux_exe = program_file(exe, cwd, result) if target == "linux" and exe is not None else None
        # Under AT_SECURE the C library drops TMPDIR: a {TEMP} in the launcher's spec would be /tmp.
        temp_dropped = (target == "linux" and secure_run(linux_exe, prefix)
                        and (linux_exe is None or "{TEMP}".encode("utf-16-le") in Path(linux_exe).read_bytes()))
        user = run_user(linux_exe, prefix) if target == "linux" else None
        problems = escapes(target, result, roots, cwd=cwd, user=user, temp_dropped=temp_dropped)
        if problems:
            pytest.fail("e2e harness: refusing to start a launcher that could reach a folder outside the test's "
                        "scratch folders:\n  " + "\n  ".join(problems), pytrace=False)
        return result

    def command(self, target, exe, args, winstart=False, prefix=(), winstart_options=()):
        """The Unix command that runs `exe` with `args` (text; on Linux, undecodable bytes as
        surrogates), after the wrapper command `prefix` (Linux). With winstart (Windows), the command
        line is `exe` and the args as given, run by winstart.exe through CreateProcessW, which prints
        the full exit code last."""
        args = [os.fsencode(a) if isinstance(a, str) else a for a in args]
        if target == "linux":
            return [*map(os.fsencode, prefix), os.fsencode(str(exe)), *args]
        self.ensure_wine()
        if winstart:
            if not WINSTART.exists():
                pytest.fail(f"{WINSTART} is missing: build the windows preset (scripts/build)")
            return [b"wine", os.fsencode(str(WINSTART)), *map(os.fsencode, winstart_options), os.fsencode(str(exe)),
                    *args]
        return [b"wine", os.fsencode(str(exe)), *args]

    def run(self, target, exe, args=(), env=None, cwd=None, stdin=None, timeout=60, temp=None,
            winstart=False, prefix=(), winstart_options=()):
        """Runs a packed executable to its end. With winstart (Windows) the status is the full 32-bit
        exit code printed by winstart.exe, which is taken off the output."""
        command = self.command(target, exe, args, winstart, prefix, winstart_options)
        try:
            done = subprocess.run(command, env=self.environment(target, env, temp, cwd, exe, prefix), cwd=cwd,
                                  input=stdin if stdin is not None else b"",
                                  capture_output=True, timeout=timeout, preexec_fn=_no_core_dumps)
        except subprocess.TimeoutExpired as expired:
            pytest.fail(f"{command!r} did not end within {timeout} s; stdout so far: {expired.stdout!r}")
        status, stdout = done.returncode, done.stdout
        if winstart:
            assert done.returncode == 0, f"winstart failed: {done.stderr[-2000:]!r}"
            head, _, last = stdout.rstrip(b"\r\n").rpartition(b"\n")
            status = int(last.strip())
            stdout = head + b"\n" if head else b""
        return Result(status, stdout, done.stderr, target)

    def start(self, target, exe, args=(), env=None, cwd=None, temp=None, stdin=False, prefix=(),
              winstart_options=()):
        """Starts a packed executable (after the wrapper command `prefix`, Linux) in a process group of
        its own and returns a Running. With stdin, its standard input is a pipe that
        Running.close_stdin() closes. With winstart_options (Windows), winstart.exe runs it with them
        and prints the full exit code last."""
        command = self.command(target, exe, args, winstart=bool(winstart_options), prefix=prefix,
                               winstart_options=winstart_options)
        process = subprocess.Popen(command,
                                   env=self.environment(target, env, temp, cwd, exe, prefix),
                                   cwd=cwd, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=_new_session_no_core)
        return Running(process, target)


# A test that hangs fails after this long, named, and the run goes on (pytest-timeout, which
# scripts/setup installs; --timeout or PYTEST_TIMEOUT set another). Each test's own time-outs are
# shorter and stay the ones that normally end a stuck run.
TEST_TIMEOUT = 600


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    if (config.pluginmanager.hasplugin("timeout") and config.getvalue("timeout") is None
            and "PYTEST_TIMEOUT" not in os.environ and not config.getini("timeout")):
        config.option.timeout = TEST_TIMEOUT


@pytest.fixture(scope="session")
def e2e():
    harness = Harness()
    yield harness
    harness.stop_wine()


@pytest.fixture(autouse=True)
def scratch(e2e, tmp_path):
    """The test's scratch folders: launchers may use folders inside them only."""
    e2e.scratch = [tmp_path]
    yield e2e.scratch
    e2e.scratch = []


@pytest.fixture(params=TARGETS)
def target(request):
    return request.param


@pytest.fixture
def temp(tmp_path):
    """A private temporary folder for the runs of one test."""
    folder = tmp_path / "temp"
    folder.mkdir()
    return folder


# ---- helpers shared by the test modules ----------------------------------------------------------------

RUN_MESSAGE = "Error, couldn't unpack file to target path."
HEADER_MESSAGE = "Error, couldn't find attached data header.\n"
DECODE_MESSAGE = "Error, couldn't decode attached data.\n"
# The line of a system error: the message, the number and the system's own text.
SYSTEM_LINE = re.compile(r"^Error, couldn't unpack file to target path\. \(\[Error (\d+)\] (.+)\)\n$")


def keeper_library(target):
    """The keeper (apps/keeper.cpp): reports every entry of its folder, then waits for a go file."""
    return build_library(target, "keeper")


def main_name(target):
    return f"app{LIBRARY_SUFFIX[target]}"


def unix(target, text):
    """The Unix path of a path the application reported."""
    return Path(text if target == "linux" else text[2:].replace("\\", "/"))


def fnv1a(data):
    value = 0xCBF29CE484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{value:016x}"


# The file in every folder a run makes whose lock tells other runs that the folder is in use; the
# application sees it beside its own files.
LOCK_FILE = ".bralix-lock"


def files_of(report):
    """{name: (size, hash)} of the files the keeper saw, the lock file aside."""
    return {e["name"]: (e["size"], e["fnv"]) for e in report["entries"] if e["type"] == "f" and e["name"] != LOCK_FILE}


def tree_on_disk(folder):
    """{relative name: bytes} of every file below a folder (links not followed), the lock file aside."""
    folder = Path(folder)
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file() and not p.is_symlink() and p.name != LOCK_FILE}


def snapshot(folder):
    """Everything about a folder's entries (links not followed) that a refusal must leave alone."""
    folder = Path(folder)
    state = {}
    for path in [folder, *sorted(folder.rglob("*"))]:
        info = os.lstat(path)
        entry = (info.st_mode, info.st_uid, info.st_gid, info.st_ino, info.st_mtime_ns, info.st_nlink)
        if path.is_symlink():
            entry += (os.readlink(path),)
        elif path.is_file():
            entry += (path.read_bytes(),)
        state[path.relative_to(folder).as_posix()] = entry
    return state


def noise(size, seed):
    return random.Random(seed).randbytes(size)


def spec_in_temp(target, *parts):
    """A spec for a fixed folder below the temporary folder: no per-run values."""
    return join(target, "{TEMP}", *parts)


def cases_for(table, failing_on_windows=None):
    """(target, case) pairs of a table whose last column names the targets a case holds on. A case
    in failing_on_windows (id: reason) is a known launcher failure on Windows: expected to fail, and
    reported when it passes."""
    cases = []
    for case in table:
        for t in case[-1]:
            reason = (failing_on_windows or {}).get(case[0]) if t == "windows" else None
            marks = [pytest.mark.xfail(reason=reason, strict=True)] if reason else []
            cases.append(pytest.param(t, case, id=f"{t}-{case[0]}", marks=marks))
    return cases


def parts_of(target, parts, failing_on_windows):
    """Checks a test's parts ([(name, holds, detail)]): every part plainly, except on Windows the parts
    in failing_on_windows (name: reason), which are checked last, each expected to fail; one that
    holds fails the test, as a strict expected failure does."""
    failing = failing_on_windows if target == "windows" else {}
    for name, holds, detail in parts:
        if name not in failing:
            assert holds, f"{name}: {detail}"
    expected = [(name, holds) for name, holds, _ in parts if name in failing]
    for name, holds in expected:
        if holds:
            pytest.fail(f"[XPASS(strict)] {name}: {failing[name]}", pytrace=False)
    if expected:
        pytest.xfail("; ".join(f"{name}: {failing[name]}" for name, _ in expected))


def pack_keeper(e2e, target, folder, extra=None, spec=None):
    """The keeper packed with extra files ({name: bytes}); returns the executable and the app folder."""
    app = Path(folder) / "app"
    app.mkdir(parents=True)
    shutil.copyfile(keeper_library(target), app / main_name(target))
    for name, data in (extra or {}).items():
        (app / name).parent.mkdir(parents=True, exist_ok=True)
        (app / name).write_bytes(data)
    exe = Path(folder) / f"keeper{EXE_SUFFIX[target]}"
    e2e.pack(target, app, exe, main=main_name(target), spec=spec)
    return exe, app


def crafted(entries, *zstd_options):
    """An archive of (name, bytes[, flags[, second name]]) entries, written as they stand; the
    payload is one zstd frame of all contents."""
    table = b"".join(blobs.record(e[0], len(e[1]), *e[2:]) for e in entries)
    return blobs.blob(table, blobs.zstd(b"".join(e[1] for e in entries), *zstd_options))


def pack_archive(e2e, target, folder, data, *options, spec=None):
    """A launcher around archive bytes as they stand (options go to bralix-pack); returns it."""
    blob = Path(folder) / "archive.bin"
    blob.write_bytes(data)
    exe = Path(folder) / f"crafted{EXE_SUFFIX[target]}"
    e2e.pack_blob(target, blob, exe, *options, spec=spec)
    return exe


def keeper_entry(target, flags=0):
    return (main_name(target), keeper_library(target).read_bytes(), flags)


class Keeper:
    """A keeper run that waits for its go file until the test lets it end."""

    def __init__(self, e2e, target, exe, temp, go, args=(), env=None):
        self.target = target
        self.go = Path(go)
        self.running = e2e.start(target, exe, [f"--keeper-wait={native_path(target, self.go)}", *args], env=env,
                                 temp=temp)
        self.report = None
        self.result = None

    def __enter__(self):
        self.report = self.running.wait_report()
        return self

    @property
    def folder(self):
        return unix(self.target, self.report["folder"])

    def release(self):
        self.go.touch()

    def __exit__(self, *exc):
        self.release()
        self.result = self.running.finish()
        return False


def run_in_namespace(e2e, target, exe, temp, setup, tmp_path, args=(), after=""):
    """Runs exe in a private mount namespace after a shell `setup` and before a shell `after` (which
    still sees the namespace's mounts). Under Wine the files are opened by the wineserver, so the run
    gets a server of its own, on a linked copy of the prefix."""
    env = e2e.environment(target, None, temp)
    command = e2e.command(target, exe, args)
    script = setup + '\nstatus=0\n"$@" || status=$?\n'
    if target == "windows":
        prefix = tmp_path / "wineprefix"
        subprocess.run(["cp", "-al", env["WINEPREFIX"], str(prefix)], check=True)
        problems = prepare_copied_prefix(prefix, env["WINEPREFIX"], e2e.wine_temp)
        if problems:
            shutil.rmtree(prefix, ignore_errors=True)
            pytest.fail("e2e harness: the copied Wine prefix would let the launcher reach folders outside the "
                        "scratch folders:\n  " + "\n  ".join(problems), pytrace=False)
        env["WINEPREFIX"] = str(prefix)
        script += "wineserver -w\n"
    script += after + "\nexit $status\n"
    try:
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-ec", script, "sh", *command],
                              env=env, capture_output=True, timeout=300)
    finally:
        if target == "windows":
            shutil.rmtree(prefix, ignore_errors=True)
    return Result(done.returncode, done.stdout, done.stderr, target)


def foreign_folder(folder):
    """A private folder of another user (nobody), with a file in it."""
    folder.mkdir(mode=0o700)
    (folder / "theirs.dll").write_bytes(b"someone else's library")
    for path in (folder, folder / "theirs.dll"):
        os.chown(path, 65534, 65534)


def assert_system_error(result, linux_errno, windows_error):
    """The error a failed write or folder creation reports: the number and the system's text on Linux;
    the number Wine gives (its text is Wine's own) on Windows."""
    assert result.status == 2 and result.out == "", result
    line = SYSTEM_LINE.match(result.err)
    assert line, result
    if result.target == "linux":
        assert (int(line.group(1)), line.group(2)) == (linux_errno, os.strerror(linux_errno))
    else:
        assert int(line.group(1)) == windows_error, result


@pytest.fixture
def open_folder(scratch):
    """A scratch folder that another user (nobody) can pass through, outside pytest's private ones."""
    BUILD.mkdir(parents=True, exist_ok=True)
    folder = Path(tempfile.mkdtemp(prefix="open-", dir=BUILD))
    folder.chmod(0o711)
    scratch.append(folder)
    yield folder
    subprocess.run(["rm", "-rf", str(folder)])


def nobody_temp(folder, uid=65534):
    """A temporary folder in `folder` that only the user uid may use."""
    temp = folder / "temp"
    temp.mkdir(mode=0o700)
    os.chown(temp, uid, 65534)
    return temp


def process_start(pid):
    """When a process started (clock ticks since boot), or None when there is none: with it, a process
    id that the system has given to another process since is not taken for the one it was."""
    try:
        return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19])
    except (FileNotFoundError, ProcessLookupError):
        return None


def alive_process(pid, started=None):
    """Whether a process runs (a zombie does not); with `started`, only the one that started then."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return fields[0] not in ("Z", "X") and (started is None or int(fields[19]) == started)
