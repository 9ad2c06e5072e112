"""bralix-pack's check of the main library: refused before anything is written when it is not a shared
library of the target's format and machine exporting the entry; a warning for the libraries it imports
that neither the application folder nor the system has."""

import shutil
import struct
import subprocess

import pytest

from conftest import APPS, ENTRY_INCLUDE, build_library, packer

# The sources of the main libraries these tests build.
SOURCES = APPS / "library_check"

COMPILERS = {"linux": "gcc", "windows": "x86_64-w64-mingw32-gcc"}
CXX_COMPILERS = {"linux": "g++", "windows": "x86_64-w64-mingw32-g++"}


def run_tool(command, cwd):
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True, cwd=cwd)
    assert done.returncode == 0, f"{' '.join(map(str, command))}:\n{done.stderr}"


def compiled(folder, target, sources, *flags, definition=None, compiler=None):
    """A library (or, with flags that say so, a program) built from `sources` (names in SOURCES, C++
    when one is), with the .def file `definition`; returns its bytes."""
    folder.mkdir(parents=True, exist_ok=True)
    cxx = any(name.endswith(".cpp") for name in sources)
    command = [compiler or (CXX_COMPILERS if cxx else COMPILERS)[target], "-O1", f"-I{ENTRY_INCLUDE}",
               "-o", folder / "out.bin", *(SOURCES / name for name in sources), *flags]
    if definition is not None:
        command.append(SOURCES / definition)
    run_tool(command, folder)
    # MinGW-w64 would add ".exe" to a name without an extension.
    return (folder / "out.bin").read_bytes()


def shared(folder, target, sources, definition=None, **options):
    flags = ["-shared", "-fPIC"] if target == "linux" else ["-shared", "-static-libgcc"]
    return compiled(folder, target, sources, *flags, definition=definition, **options)


def i386_shared_object(folder):
    folder.mkdir(parents=True, exist_ok=True)
    run_tool(["as", "--32", "-o", "entry.o", SOURCES / "i386_entry.s"], folder)
    run_tool(["ld", "-m", "elf_i386", "-shared", "-o", "out", "entry.o"], folder)
    return (folder / "out").read_bytes()


def i686_dll(folder):
    if shutil.which("i686-w64-mingw32-gcc") is None:
        pytest.skip("no i686-w64-mingw32-gcc to build a 32-bit DLL with")
    return shared(folder, "windows", ["entry.c"], "entry.def", compiler="i686-w64-mingw32-gcc")


def other_targets_library(target):
    return build_library("windows" if target == "linux" else "linux", "minimal").read_bytes()


# (id, target, the main library's bytes made in a folder, what the one error line says)
REFUSALS = [
    ("text-file", "linux", lambda f: b"just some text\n", "is not a shared library (no ELF header)"),
    ("text-file", "windows", lambda f: b"MZ but nothing more\n", "is not a readable Windows DLL: "),
    ("empty-file", "windows", lambda f: b"", "is not a Windows DLL (no PE header)"),
    ("windows-dll", "linux", lambda f: other_targets_library("linux"),
     "is a Windows (PE) file, not a Linux shared library: build it with g++ -shared -fPIC, or pack for --target "
     "windows"),
    ("linux-library", "windows", lambda f: other_targets_library("windows"),
     "is an ELF file (a Linux library), not a Windows DLL: build the DLL with MinGW-w64"),
    ("no-def-file", "windows", lambda f: shared(f, "windows", ["first_export.c", "entry.c"]),
     "exports 'aaa_first' at ordinal 1, where the launcher calls bralix_onefile_entry: the .def file is missing "
     "(without one, exports are numbered by name); link one whose EXPORTS section holds the line "
     "`bralix_onefile_entry @1`"),
    ("entry-at-ordinal-2", "windows",
     lambda f: shared(f, "windows", ["first_export.c", "entry.c"], "other_ordinals.def"),
     "exports bralix_onefile_entry at ordinal 2, but the launcher calls ordinal 1: link a .def file whose EXPORTS "
     "section holds the line `bralix_onefile_entry @1`"),
    ("no-entry", "linux", lambda f: build_library("linux", "noentry").read_bytes(),
     "exports neither bralix_onefile_main nor bralix_onefile_entry: define one of them"),
    ("no-entry", "windows", lambda f: build_library("windows", "noentry").read_bytes(),
     "does not export bralix_onefile_entry at ordinal 1: define it (bralix/onefile_entry.h) and link a .def file "
     "whose EXPORTS section holds the line `bralix_onefile_entry @1`"),
    ("no-exports", "windows", lambda f: shared(f, "windows", ["no_exports.c"]),
     "does not export bralix_onefile_entry at ordinal 1"),
    ("cxx-name", "linux", lambda f: shared(f, "linux", ["mangled_entry.cpp"]),
     "it exports the C++ name '_Z20bralix_onefile_entryiPKPKDsS0_'; declare the entry extern \"C\""),
    ("hidden-entry", "linux",
     lambda f: compiled(f, "linux", ["hidden_entry.c"], "-shared", "-fPIC", "-fvisibility=hidden"),
     "defines bralix_onefile_entry but does not export it (hidden visibility)"),
    ("entry-is-a-variable", "linux", lambda f: shared(f, "linux", ["byte_entry_variable.c", "hidden_entry.c"]),
     "exports bralix_onefile_main as a variable: the launcher calls it"),
    ("program", "linux", lambda f: compiled(f, "linux", ["program.c"]),
     "is a program (a position-independent executable), not a shared library"),
    ("program", "windows", lambda f: compiled(f, "windows", ["program.c"]), "is a Windows program, not a DLL"),
    ("32-bit", "linux", i386_shared_object, "is built for i386 (32-bit x86); the Linux launcher is 64-bit x86-64"),
    ("32-bit", "windows", i686_dll, "is built for i386 (32-bit x86); the Windows launcher is 64-bit x86-64"),
]

MAIN_NAME = {"linux": "libapp.so", "windows": "app.dll"}


def pack(*args):
    return subprocess.run([str(packer()), *map(str, args)], capture_output=True, text=True)


def only_error_line(done):
    assert done.returncode == 2, done
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("bralix-pack: error: "), done.stderr
    return done.stderr


@pytest.mark.parametrize("case", REFUSALS, ids=[f"{c[1]}-{c[0]}" for c in REFUSALS])
@pytest.mark.parametrize("mode", ["executable", "archive"])
def test_main_library_is_refused_before_anything_is_written(tmp_path, case, mode):
    _, target, make, message = case
    data = make(tmp_path / "build")
    work = tmp_path / "work"
    app = work / "app"
    app.mkdir(parents=True)
    (app / MAIN_NAME[target]).write_bytes(data)
    (app / "data.txt").write_bytes(b"data\n")
    out = work / "out"
    output = ["-o", out] if mode == "executable" else ["--write-blob", out]
    done = pack("--target", target, "--main", MAIN_NAME[target], *output, app)
    line = only_error_line(done)
    assert f"main library '{app / MAIN_NAME[target]}' " in line and message in line, line
    assert sorted(p.name for p in work.iterdir()) == ["app"]


# ---- imports the application does not carry ------------------------------------------------------------

MINGW_RUNTIME = ["libstdc++-6.dll", "libgcc_s_seh-1.dll"]


def make_linux_case(build, app):
    """A main library linked against libdependency.so, which is left out of `app`; returns
    {name: bytes} of the libraries the application needs."""
    build.mkdir(parents=True)
    dependency = shared(build / "dependency", "linux", ["dependency.c"])
    (build / "libdependency.so").write_bytes(dependency)
    main = compiled(build / "main", "linux", ["uses_dependency.c"], "-shared", "-fPIC", "-Wl,-rpath,$ORIGIN",
                    f"-L{build}", "-ldependency")
    (app / "libapp.so").write_bytes(main)
    return {"libdependency.so": dependency}


def make_windows_case(build, app):
    """A C++ main library linked without -static-libstdc++ -static-libgcc."""
    main = compiled(build / "main", "windows", ["cxx_entry.cpp"], "-shared", definition="entry.def")
    (app / "app.dll").write_bytes(main)
    runtime = {}
    for name in MINGW_RUNTIME:
        found = subprocess.run(["x86_64-w64-mingw32-g++", f"-print-file-name={name}"], capture_output=True,
                               text=True, check=True).stdout.strip()
        # Windows finds DLLs in any letter case, and so does the check.
        runtime[name.upper()] = open(found, "rb").read()
    return runtime


# (target, make the main library in app and return the libraries to copy in, what the warning says)
WARNINGS = {
    "linux": (make_linux_case,
              "bralix-pack: warning: main library '@APP@/libapp.so' needs 'libdependency.so', which is neither in "
              "'@APP@' nor a system library: the application will not start where it is missing; copy it into the "
              "folder and link the main library with -Wl,-rpath,'$ORIGIN'\n"),
    "windows": (make_windows_case,
                "bralix-pack: warning: main library '@APP@/app.dll' imports 'libstdc++-6.dll', which is neither in "
                "'@APP@' nor part of Windows: the application will not start where it is missing; link with "
                "-static-libstdc++ -static-libgcc (MinGW-w64's runtime), or copy the DLL into the folder\n"),
}


def test_imports_outside_the_folder_are_warned_about_and_packing_goes_on(tmp_path, target):
    make, warning = WARNINGS[target]
    app = tmp_path / "app"
    app.mkdir()
    libraries = make(tmp_path / "build", app)
    main = MAIN_NAME[target]
    out = tmp_path / "out"
    done = pack("--target", target, "--main", main, "-o", out, app)
    assert done.returncode == 0, done.stderr
    assert done.stderr == warning.replace("@APP@", str(app))
    assert out.exists()
    # --quiet shows no warnings, this one included.
    done = pack("--quiet", "--target", target, "--main", main, "--write-blob", tmp_path / "blob", app)
    assert (done.returncode, done.stderr) == (0, "")
    # Carried where the main library finds them (Windows: anywhere in the folder), they are the
    # application's.
    folder = app / "lib" if target == "windows" else app
    folder.mkdir(exist_ok=True)
    for name, data in libraries.items():
        (folder / name).write_bytes(data)
    done = pack("--target", target, "--main", main, "-o", out, app)
    assert (done.returncode, done.stderr) == (0, "")


# ---- carried libraries the loader will not find ---------------------------------------------------------

# The loader looks in the per-run folder only through $ORIGIN in the main library's RUNPATH (or RPATH,
# when there is no RUNPATH). (link flags, where the main library and libdependency.so lie, the search
# path as the warning shows it, or None when the library is found, and the -rpath the warning asks for.)
SEARCH_PATHS = [
    ([], ("libapp.so", "libdependency.so"), "it has no RUNPATH", "$ORIGIN"),
    (["-Wl,-rpath,/opt/app/lib"], ("libapp.so", "libdependency.so"), "its RUNPATH '/opt/app/lib' does not lead there", "$ORIGIN"),
    (["-Wl,-rpath,$ORIGIN"], ("libapp.so", "lib/libdependency.so"), "its RUNPATH '$ORIGIN' does not lead there", "$ORIGIN/lib"),
    (["-Wl,-rpath,$ORIGIN/lib"], ("bin/libapp.so", "lib/libdependency.so"), "its RUNPATH '$ORIGIN/lib' does not lead there",
     "$ORIGIN/../lib"),
    # Above the application folder nothing is unpacked.
    (["-Wl,-rpath,$ORIGIN/../lib"], ("libapp.so", "lib/libdependency.so"), "its RUNPATH '$ORIGIN/../lib' does not lead there",
     "$ORIGIN/lib"),
    # An RPATH is not searched when there is a RUNPATH, and "$ORIGINAL" is not $ORIGIN.
    (["-Wl,--disable-new-dtags,-rpath,$ORIGINAL"], ("libapp.so", "libdependency.so"), "its RPATH '$ORIGINAL' does not lead there",
     "$ORIGIN"),
    (["-Wl,-rpath,$ORIGIN"], ("libapp.so", "libdependency.so"), None, None),
    (["-Wl,-rpath,/opt/x:${ORIGIN}/../lib"], ("bin/libapp.so", "lib/libdependency.so"), None, None),
    (["-Wl,--disable-new-dtags,-rpath,$ORIGIN/lib/"], ("libapp.so", "lib/libdependency.so"), None, None),
]


@pytest.mark.parametrize("flags, places, searched, hint", SEARCH_PATHS, ids=[str(i) for i in range(len(SEARCH_PATHS))])
def test_carried_library_the_loader_cannot_reach_is_warned_about(tmp_path, flags, places, searched, hint):
    build = tmp_path / "build"
    build.mkdir()
    dependency = shared(build / "dependency", "linux", ["dependency.c"])
    (build / "libdependency.so").write_bytes(dependency)
    main = compiled(build / "main", "linux", ["uses_dependency.c"], "-shared", "-fPIC", *flags, f"-L{build}",
                    "-ldependency")
    app = tmp_path / "app"
    for place, data in zip(places, (main, dependency)):
        (app / place).parent.mkdir(parents=True, exist_ok=True)
        (app / place).write_bytes(data)
    done = pack("--main", places[0], "--write-blob", tmp_path / "blob", app)
    assert done.returncode == 0, done.stderr
    if searched is None:
        assert done.stderr == ""
        return
    assert done.stderr == (
        f"bralix-pack: warning: main library '{app / places[0]}' needs 'libdependency.so', which the application "
        f"carries as '{places[1]}', but {searched}, so the loader will not "
        f"find it at run time: link the main library with -Wl,-rpath,'{hint}'\n")


def test_system_libraries_draw_no_warning(tmp_path, target):
    """The test libraries import the C and C++ runtimes of the system (Linux) or Windows' own DLLs."""
    app = tmp_path / "app"
    app.mkdir()
    (app / MAIN_NAME[target]).write_bytes(build_library(target, "probe").read_bytes())
    done = pack("--target", target, "--main", MAIN_NAME[target], "--write-blob", tmp_path / "blob", app)
    assert (done.returncode, done.stderr) == (0, "")


# ---- a DLL that lies about its own layout ------------------------------------------------------------------

def pe_layout(data):
    """Offsets of the fields the corruptions change, read with pefile (Debian's python3-pefile)."""
    import pefile
    image = pefile.PE(data=data, fast_load=True)
    image.parse_data_directories(directories=[0, 1])
    lfanew = image.DOS_HEADER.e_lfanew
    optional = lfanew + 24
    exports = image.DIRECTORY_ENTRY_EXPORT.struct
    imports = image.DIRECTORY_ENTRY_IMPORT[0].struct
    return {"lfanew": lfanew, "optional": optional, "sections": lfanew + 6, "directory_count": optional + 108,
            "export_directory": optional + 112, "exports": exports.get_file_offset(),
            "imports": imports.get_file_offset()}


def patched(data, at, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, at, value)
    return bytes(data)


# (id, the corruption of a good DLL given its layout, what the error says after "is not a readable Windows DLL: ")
# The whole table, and every cut of a DLL, are the unit tests' (PeReader in tests/unit/packer/pe_read_test.cpp,
# over a DLL MinGW-w64 built) and fuzz-binary_read's; here two rows, for the one line and nothing written.
CORRUPTIONS = [
    ("no-pe-signature", lambda d, l: patched(d, l["lfanew"], "<I", 0x4550 + 1),
     "no PE signature where the DOS header points"),
    ("imported-name-nowhere", lambda d, l: patched(d, l["imports"] + 12, "<I", 0x7FFFFFF0),
     "an imported DLL's name lies outside every section"),
]


@pytest.fixture(scope="module")
def good_dll():
    return build_library("windows", "minimal").read_bytes()


@pytest.mark.parametrize("case", CORRUPTIONS, ids=[c[0] for c in CORRUPTIONS])
def test_corrupt_dll_is_refused_with_what_is_wrong(tmp_path, good_dll, case):
    _, corrupt, problem = case
    app = tmp_path / "app"
    app.mkdir()
    (app / "app.dll").write_bytes(corrupt(good_dll, pe_layout(good_dll)))
    done = pack("--target", "windows", "--main", "app.dll", "--write-blob", tmp_path / "blob", app)
    line = only_error_line(done)
    assert f"main library '{app}/app.dll' is not a readable Windows DLL: {problem}" in line, line
    assert not (tmp_path / "blob").exists()
