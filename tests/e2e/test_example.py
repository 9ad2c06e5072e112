"""The example application (examples/app), built with examples/build, packed and run on both targets:
its arguments, its data file and its second library are all found from the per-run folder."""

import subprocess

from conftest import EXE_SUFFIX, ROOT, onefile_entries

MAIN = {"linux": "hello.so", "windows": "hello.dll"}


def test_example_application(e2e, target, temp, tmp_path):
    built = subprocess.run([str(ROOT / "examples" / "build"), target], capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    exe = tmp_path / f"hello{EXE_SUFFIX[target]}"
    e2e.pack(target, ROOT / "build" / "examples" / target / "app", exe, main=MAIN[target])
    result = e2e.run(target, exe, ["first argument", 'with "quotes"', ""], temp=temp)
    assert (result.status, result.err) == (0, ""), result
    lines = result.out.splitlines()
    assert "  [1] first argument" in lines
    assert '  [2] with "quotes"' in lines
    assert "  [3] " in lines
    assert "  This text travelled inside the executable and was read from the per-run folder." in lines
    assert "greet library says: hello, world and arguments!" in lines
    assert any(line.startswith("  BRALIX_ONEFILE_DIRECTORY") for line in lines)
    assert onefile_entries(temp) == []
