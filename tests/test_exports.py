"""Every built library exports its init function and nothing else, on every
platform, read from the library's own export table (ELF .dynsym, PE export
directory, Mach-O export trie and symbol table).

Checked: the installed build, and with MORVEL_WHEEL_DIR every library inside
every wheel in that folder (the cross-built Windows, macOS and aarch64 wheels
included), along with what each such library needs from the system: the
manylinux tag's glibc, the Windows C runtime and python3X.dll, macOS's
libSystem and a minimum OS version equal to the wheel's tag."""
import importlib.util
import os
import re
import zipfile
from pathlib import Path

import pytest

import binaries
from support import NATIVE_MODULES

WHEEL_DIR = os.environ.get("MORVEL_WHEEL_DIR")
LIBRARY = re.compile(r"[^/]+\.(so|pyd)$")


def _wheel_libraries():
    if not WHEEL_DIR:
        return []
    return [pytest.param((wheel, member), id=f"{wheel.name}:{Path(member).name}")
            for wheel in sorted(Path(WHEEL_DIR).glob("*.whl"))
            for member in zipfile.ZipFile(wheel).namelist() if LIBRARY.search(member)]


WHEEL_LIBRARIES = _wheel_libraries()


def _read_wheel_library(param):
    wheel, member = param
    return binaries.read(zipfile.ZipFile(wheel).read(member))


def _module_name(path):
    return Path(path).name.split(".")[0]


@pytest.mark.skipif(not WHEEL_DIR, reason="MORVEL_WHEEL_DIR names no folder of wheels")
def test_the_wheel_folder_holds_libraries():
    wheels = sorted(Path(WHEEL_DIR).glob("*.whl"))
    assert wheels, f"no wheel in {WHEEL_DIR}"
    for wheel in wheels:
        names = {_module_name(m) for m in zipfile.ZipFile(wheel).namelist() if LIBRARY.search(m)}
        assert names == {m.rpartition(".")[2] for m in NATIVE_MODULES}, wheel.name


@pytest.mark.parametrize("module", NATIVE_MODULES)
def test_installed_library_exports_only_its_init_function(module):
    spec = importlib.util.find_spec(module)
    if spec is None or spec.origin is None:
        pytest.skip(f"{module} is not built here")
    library = binaries.read(Path(spec.origin).read_bytes())
    assert library.exports == [f"PyInit_{module.rpartition('.')[2]}"]


# Two symbols that zig's linker adds to every macOS image it makes and
# exports: the image's own header and the handle of its static destructors.
# They name data of the linker's, no code of the module; zig links modules as
# dylibs (it cannot make bundles), and its linker does not hide these two.
ZIG_MACHO_MARKERS = ["__dso_handle", "_mh_dylib_header"]


@pytest.mark.parametrize("library", WHEEL_LIBRARIES)
def test_wheel_library_exports_only_its_init_function(library):
    binary = _read_wheel_library(library)
    exports = binary.exports
    if binary.format == "Mach-O":
        exports = [name for name in exports if name not in ZIG_MACHO_MARKERS]
        # Nor any weak definition left for dyld to merge with another image's.
        assert binary.weak_bound == []
    assert exports == [f"PyInit_{_module_name(library[1])}"]


def _tag_platform(wheel):
    return wheel.name[:-len(".whl")].split("-")[-1]


# What the libraries of each platform may need from outside themselves.
WINDOWS_DLLS = re.compile(r"(python3\d+|kernel32|api-ms-win-crt-[a-z]+-l1-1-0)\.dll", re.I)
MACOS_DYLIBS = {"/usr/lib/libSystem.B.dylib"}
PYTHON_SYMBOL = re.compile(r"__?Py")  # _Py..., and the interpreter's private __Py...


@pytest.mark.parametrize("library", WHEEL_LIBRARIES)
def test_wheel_library_needs_only_what_its_tag_promises(library):
    wheel, member = library
    binary = _read_wheel_library(library)
    platform = _tag_platform(wheel)
    if binary.format == "ELF":
        # manylinux_2_17_aarch64 (and its alias manylinux2014_aarch64).
        glibc = max(tuple(map(int, m)) for m in re.findall(r"manylinux_(\d+)_(\d+)", platform))
        assert binary.machine == platform.rpartition("_")[2] or platform.endswith("x86_64")
        needed = [v for versions in binary.version_needs.values() for v in versions]
        too_new = [v for v in needed if v.startswith("GLIBC_") and
                   tuple(map(int, v[6:].split("."))) > glibc]
        assert not too_new
        # No C++ library of the build machine's: zig links its own in.
        assert not [n for n in binary.libraries if re.match(r"lib(stdc\+\+|gcc_s|c\+\+)", n)]
    elif binary.format == "PE":
        assert (binary.machine, platform) == ("amd64", "win_amd64")
        assert [n for n in binary.libraries if not WINDOWS_DLLS.fullmatch(n)] == []
        python_dll = f"python{wheel.name.split('-')[2][2:]}.dll"
        assert python_dll.lower() in [n.lower() for n in binary.libraries]
    else:
        # macosx_11_0_arm64: the library's minimum macOS and machine agree.
        major, minor, arch = re.fullmatch(r"macosx_(\d+)_(\d+)_(\w+)", platform).groups()
        assert binary.machine == arch
        assert binary.min_os[:2] == (int(major), int(minor)), binary.build_version_command
        assert set(binary.libraries) <= MACOS_DYLIBS
        # The interpreter's symbols are found at load time in the process
        # that loads the module; every other one binds to the system.  (The
        # symbol table also names a few undefined symbols that nothing
        # binds: references of code the linker dropped.)
        lookups = sorted(name for name, lib in binary.undefined.items() if lib is None)
        assert [n for n in lookups if not PYTHON_SYMBOL.match(n)] == []
        bound = {lib for lib in binary.undefined.values() if lib not in (None, "not bound")}
        assert bound <= MACOS_DYLIBS
