"""Looking inside launchers of both targets, all packed by the Linux packer: --list shows the settings
and the files, --extract writes the files exactly into a new or empty folder, --verify tells a changed
archive from a whole one. A changed byte in the archive's table also stops the launcher itself before
it makes anything. Windows launchers are looked at without Wine; they run under it."""

import re
import subprocess

import pytest

import blobs
from conftest import (DEFAULT_SPEC, EXE_SUFFIX, HEADER_MESSAGE, join, noise, packer, snapshot, spec_in_temp,
                      tree_on_disk)

# The locator's magic in a file of the application: the search from the end is not fooled by it.
MAGIC = b"\x89bralix-archive\x1a"
TREE = {
    "data/a.txt": b"alpha\n",
    "data/deeper/b.bin": noise(150_000, 3),
    "data/empty": b"",
    "d\u00e9j\u00e0 vu/\u4e2d.txt": b"names beyond ASCII\n",
    "decoy.bin": noise(3000, 4) + MAGIC + noise(3000, 5),
}
DEFAULT_CACHE_SPEC = {"linux": "{CACHE_DIR}/bralix/{PRODUCT}-{ARCHIVE_ID}",
                      "windows": "{CACHE_DIR}\\bralix\\{PRODUCT}-{ARCHIVE_ID}"}


def inspect(*args):
    return subprocess.run([str(packer()), *map(str, args)], capture_output=True, timeout=300)


def one_error_line(done):
    """The refusal of a verb: status 2, one line on stderr, nothing on stdout."""
    err = done.stderr.decode()
    assert (done.returncode, done.stdout) == (2, b""), done
    assert err.startswith("bralix-pack: error: ") and err.endswith("\n") and err.count("\n") == 1, err
    return err


def packed(e2e, target, folder, *options, spec=None):
    app, main = e2e.app_dir(target, folder / "app", main="keeper", extra=TREE)
    exe = folder / f"inspected{EXE_SUFFIX[target]}"
    e2e.pack(target, (app, main), exe, "--product", "Inspected", "--company", "Bralix Tests", "--app-version",
             "1.2.3", *options, spec=spec)
    return exe, app, main


def listed(exe):
    """(settings, [(size, name)]) of a launcher's --list."""
    done = inspect("--list", exe)
    assert done.returncode == 0 and done.stderr == b"", done
    settings, files = {}, []
    for line in done.stdout.decode().splitlines():
        if line[0].isdigit():
            size, name = line.split(" ", 1)
            files.append((int(size), name))
        else:
            key, value = line.split(": ", 1)
            settings[key] = value
    return settings, files


def xxh3(data):
    """XXH3-64 of bytes, by Debian's xxhsum, as 16 hexadecimal digits."""
    done = subprocess.run(["xxhsum", "-H3"], input=data, capture_output=True, check=True)
    digits = re.findall(r"[0-9a-f]{16}", done.stdout.decode())
    assert len(digits) == 1, done.stdout
    return digits[0]


@pytest.mark.parametrize("cache", [False, True], ids=["per-run", "kept-folder"])
def test_list_shows_settings_and_files(e2e, target, tmp_path, cache):
    exe, app, main = packed(e2e, target, tmp_path, *(["--cache"] if cache else []))
    settings, files = listed(exe)
    image = exe.read_bytes()
    size, offset = (int(w) for w in settings.pop("archive").split()[::4])
    archive = image[offset:offset + size]
    assert settings == {"target": target, "spec": (DEFAULT_CACHE_SPEC if cache else DEFAULT_SPEC)[target],
                        "company": "Bralix Tests", "product": "Inspected", "version": "1.2.3",
                        "archive id": xxh3(archive), "kept folder": "yes" if cache else "no",
                        "files": f"{len(TREE) + 1}, {sum(map(len, TREE.values())) + (app / main).stat().st_size} bytes"}
    # The archive the listing points at is the one written by --write-blob, byte for byte.
    blob = tmp_path / "app.blob"
    done = inspect("--target", target, "--write-blob", blob, "--main", main, app)
    assert done.returncode == 0, done
    assert blob.read_bytes() == archive
    expected = {name: len(data) for name, data in TREE.items()} | {main: (app / main).stat().st_size}
    assert files[0] == (expected[main], main)
    assert dict((name, size) for size, name in files) == expected and len(files) == len(expected)


@pytest.mark.parametrize("into", ["new", "empty"])
def test_extract_writes_the_files_exactly(e2e, target, tmp_path, into):
    exe, app, main = packed(e2e, target, tmp_path)
    out = tmp_path / "out"
    if into == "empty":
        out.mkdir()
    done = inspect("--extract", exe, out)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b""), done
    assert tree_on_disk(out) == tree_on_disk(app)
    assert sorted(p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_dir()) == sorted(
        p.relative_to(app).as_posix() for p in app.rglob("*") if p.is_dir())


def refusals(tmp_path):
    folder = tmp_path / "full"
    folder.mkdir()
    (folder / "kept.txt").write_bytes(b"mine\n")
    empty = tmp_path / "empty"
    empty.mkdir()
    link = tmp_path / "link"
    link.symlink_to(empty)
    plain = tmp_path / "plain"
    plain.write_bytes(b"a file\n")
    return [(folder, "is not empty"), (link, "is a symbolic link"), (plain, "is not a folder"),
            (tmp_path / "no" / "parent", "cannot create")]


def test_extract_refuses_a_folder_in_use(e2e, target, tmp_path):
    exe, _, _ = packed(e2e, target, tmp_path / "packed")
    scratch = tmp_path / "places"
    scratch.mkdir()
    for folder, reason in refusals(scratch):
        before = snapshot(scratch)
        assert reason in one_error_line(inspect("--extract", exe, folder)), folder
        assert snapshot(scratch) == before, folder


def flip(exe, old, new):
    """The launcher with the first `old` (exactly once in it) replaced by `new` of the same length."""
    image = exe.read_bytes()
    assert image.count(old) == 1 and len(old) == len(new)
    exe.write_bytes(image.replace(old, new))


def utf16(text):
    return text.encode("utf-16-le")


def test_verify_tells_a_changed_archive(e2e, target, tmp_path):
    exe, _, _ = packed(e2e, target, tmp_path)
    done = inspect("--verify", exe)
    assert done.returncode == 0 and done.stderr == b"" and done.stdout.decode().count("\n") == 1, done
    image = exe.read_bytes()
    settings, _ = listed(exe)
    offset = int(settings["archive"].split()[4])
    size = int(settings["archive"].split()[0])
    changes = {
        # A byte of the compressed stream, which --list does not read.
        "payload": (offset + size - 100, 0x01),
        # A byte of a name in the table.
        "table": (image.index(utf16("a.txt")), 0x02),
        # A digit of the archive id built into the launcher.
        "id": (image.index(utf16(settings["archive id"])), 0x01),
    }
    for what, (at, bit) in changes.items():
        changed = tmp_path / f"{what}{EXE_SUFFIX[target]}"
        changed.write_bytes(image[:at] + bytes([image[at] ^ bit]) + image[at + 1:])
        assert "the archive was changed" in one_error_line(inspect("--verify", changed)), what


def test_damaged_files_are_refused_with_one_line(e2e, target, tmp_path):
    exe, app, main = packed(e2e, target, tmp_path)
    image = exe.read_bytes()
    renamed = tmp_path / f"renamed{EXE_SUFFIX[target]}"
    renamed.write_bytes(image.replace(utf16("data\\a.txt"), utf16("data\\b.txt"), 1))
    out = tmp_path / "out"
    for verb in (["--list", renamed], ["--extract", renamed, out]):
        assert "header or file table is damaged" in one_error_line(inspect(*verb)), verb
        assert not out.exists()
    not_launchers = {"the main library": app / main, "an empty file": tmp_path / "empty",
                     "a cut launcher": tmp_path / "cut"}
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "cut").write_bytes(image[:len(image) // 2])
    for what, path in not_launchers.items():
        for verb in ("--list", "--verify"):
            assert "no archive found" in one_error_line(inspect(verb, path)), (what, verb)
    assert "cannot read" in one_error_line(inspect("--list", tmp_path / "missing"))


def test_options_of_a_pack_are_refused_with_the_verbs(tmp_path):
    exe = tmp_path / "x"
    for args, reason in [(["--list", exe, "--target", "linux"], "--target has no effect with --list"),
                         (["--list", exe, "--verify", exe], "--list and --verify cannot be used together"),
                         (["--verify", exe, "extra"], "unexpected argument 'extra' after LAUNCHER"),
                         (["--extract", exe], "needs a folder DIR"),
                         (["--extract", exe, "a", "b"], "unexpected argument 'b' after DIR")]:
        assert reason in one_error_line(inspect(*args)), args
    help_text = inspect("--help").stdout.decode()
    for verb in ("--list LAUNCHER", "--extract LAUNCHER DIR", "--verify LAUNCHER"):
        assert verb in help_text


# A byte changed in a name or a size of the table, where the launcher's other rules accept the result:
# the launcher ends with the header message before it makes its folder.
@pytest.mark.parametrize("change", ["name", "size"])
def test_launcher_refuses_a_changed_table(e2e, target, tmp_path, temp, change):
    exe, _, _ = packed(e2e, target, tmp_path, spec=spec_in_temp(target, "r"))
    image = exe.read_bytes()
    record = blobs.record("data\\a.txt", len(TREE["data/a.txt"]))[4:]
    assert image.count(record) == 1
    at = image.index(record) + (8 + 2 * len("data\\") if change == "name" else 0)
    exe.write_bytes(image[:at] + bytes([image[at] ^ 0x03]) + image[at + 1:])
    result = e2e.run(target, exe, temp=temp)
    assert (result.status, result.out, result.err) == (2, HEADER_MESSAGE, ""), result
    assert list(temp.iterdir()) == []
