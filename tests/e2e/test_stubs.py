"""Launchers made from the prebuilt stubs: packing needs no compiler, assembler, linker or resource
compiler on either target; the headers the packer completes read back cleanly in other tools; a signed
Windows launcher verifies and runs."""

import shutil
import subprocess

from conftest import EXE_SUFFIX, join, native_path, onefile_entries, packer

# What a pack once ran, and anything else that could stand in for it.
TOOLCHAIN = ["cc", "c++", "gcc", "g++", "clang", "clang++", "as", "ld", "ld.bfd", "ld.gold", "windres",
             "x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-g++", "x86_64-w64-mingw32-as", "x86_64-w64-mingw32-ld",
             "x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-objcopy", "objcopy", "strip"]


def test_packing_needs_no_toolchain_and_the_launchers_run(e2e, tmp_path, target, temp):
    app, main = e2e.app_dir(target, tmp_path / "app", extra={"data/a.txt": b"a\n"})
    # PATH holds the packer alone.
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "bralix-pack").symlink_to(packer())
    assert [tool for tool in TOOLCHAIN if shutil.which(tool, path=str(tools))] == []
    out = tmp_path / f"packed{EXE_SUFFIX[target]}"
    done = subprocess.run(["bralix-pack", "--target", target, "--main", main, "-o", str(out), str(app)],
                          env={"PATH": str(tools)}, capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    result = e2e.run(target, out, ["one"], temp=temp)
    assert result.status == 0, result
    report = result.report()
    assert report["self"].startswith(native_path(target, temp)) and report["self"].endswith(join(target, "", main))
    assert onefile_entries(temp) == []


def pe(path):
    import pefile  # Debian's python3-pefile
    return pefile.PE(str(path))


# What binutils' PE reader makes of the headers: no complaint, the resource directory found, the two
# sections after the stub's own; the checksum is the one the file's bytes give.
def test_pe_headers_read_back_in_binutils(e2e, tmp_path):
    app, main = e2e.app_dir("windows", tmp_path / "app")
    out = tmp_path / "app.exe"
    e2e.pack("windows", (app, main), out, "--console")
    headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", "-h", str(out)], capture_output=True, text=True)
    assert (headers.returncode, headers.stderr) == (0, "")
    assert "Resource Directory [.rsrc]" in headers.stdout
    assert "(Windows CUI)" in headers.stdout
    image = pe(out)
    names = [section.Name.rstrip(b"\0") for section in image.sections]
    assert names[-2:] == [b".rsrc", b".bralix"] and names.count(b".rsrc") == 1
    assert image.OPTIONAL_HEADER.CheckSum == image.generate_checksum()
    last = image.sections[-1]
    assert image.OPTIONAL_HEADER.SizeOfImage == (last.VirtualAddress + last.Misc_VirtualSize + 0xFFF) & ~0xFFF
    assert out.stat().st_size == last.PointerToRawData + last.SizeOfRawData


# Signed after packing with a key made here: the signature covers the archive's section and verifies,
# the signed launcher runs, the packer still finds its archive, and a changed byte of the archive
# breaks the signature.
def test_a_signed_windows_launcher_verifies_and_runs(e2e, tmp_path, temp):
    app, main = e2e.app_dir("windows", tmp_path / "app", extra={"data/a.txt": b"signed\n"})
    out = tmp_path / "app.exe"
    e2e.pack("windows", (app, main), out)
    key, certificate = tmp_path / "key.pem", tmp_path / "certificate.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(certificate), "-subj", "/CN=bralix test", "-days", "2"], check=True, capture_output=True)
    signed = tmp_path / "signed.exe"
    subprocess.run(["osslsigncode", "sign", "-certs", str(certificate), "-key", str(key), "-n", "bralix test",
                    "-in", str(out), "-out", str(signed)], check=True, capture_output=True)
    verified = subprocess.run(["osslsigncode", "verify", "-CAfile", str(certificate), "-in", str(signed)],
                              capture_output=True, text=True)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    assert "Signature verification: ok" in verified.stdout
    result = e2e.run("windows", signed, temp=temp)
    assert result.status == 0, result
    assert onefile_entries(temp) == []
    done = subprocess.run([str(packer()), "--verify", str(signed)], capture_output=True, text=True)
    assert done.returncode == 0 and "the archive matches" in done.stdout, done.stderr
    # One byte of the archive changed after signing.
    data = bytearray(signed.read_bytes())
    data[pe(signed).sections[-1].PointerToRawData + 100] ^= 0xFF
    changed = tmp_path / "changed.exe"
    changed.write_bytes(bytes(data))
    broken = subprocess.run(["osslsigncode", "verify", "-CAfile", str(certificate), "-in", str(changed)],
                            capture_output=True, text=True)
    assert broken.returncode != 0
