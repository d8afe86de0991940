"""The two distributions: `morvel-native` holds the four libraries, their
stubs and py.typed, and nothing that the SDK owns, so that it installs into an
environment that holds another distribution's `morvel` tree without touching
a file of it, and uninstalls to exactly that tree again; `morvel-standin`
holds the host layer and the `morvel` program.

The wheels come from MORVEL_TEST_WHEELS (a folder holding both, as the wheel
scripts give them), or are built here from the source tree."""
import hashlib
import os
import subprocess
import sys
import sysconfig
import textwrap
import zipfile
from email.parser import Parser
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

import pytest

from support import NATIVE_MODULES, ROOT, clean_env

STUBS_AND_MARKER = {*(m.replace(".", "/") + ".pyi" for m in NATIVE_MODULES), "morvel/py.typed"}


def build_wheel(source, out, *settings):
    command = [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
               "-q", "-w", str(out), *settings, str(source)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=900)
    if done.returncode != 0 and "No module named" in done.stderr:
        pytest.skip(f"no build tools here: {done.stderr.strip().splitlines()[-1]}")
    assert done.returncode == 0, done.stderr


@pytest.fixture(scope="module")
def wheels(tmp_path_factory):
    """(the stand-in's wheel, the modules' wheel) for this interpreter."""
    given = os.environ.get("MORVEL_TEST_WHEELS")
    if given:
        folder = Path(given)
    else:
        folder = tmp_path_factory.mktemp("wheels")
        build_wheel(ROOT / "python", folder)
        # With the settings and in the folder that scripts/setup.sh builds
        # this environment with: only what changed since is compiled.  The
        # oldest supported set builds against numpy 2's headers, kept beside it.
        settings = [f"--config-settings=build-dir={ROOT / 'build' / Path(sys.prefix).name}",
                    "--config-settings=cmake.define.MORVEL_WERROR=ON"]
        headers = Path(sys.prefix) / "build-numpy" / "numpy" / "_core" / "include"
        if headers.is_dir():
            settings.append(f"--config-settings=cmake.define.Python_NumPy_INCLUDE_DIR={headers}")
        build_wheel(ROOT, folder, *settings)
    standin = sorted(folder.glob("morvel_standin-*.whl"))
    tag = sys.implementation.cache_tag.replace("cpython-", "cp")
    native = [w for w in folder.glob("morvel_native-*.whl") if f"-{tag}-" in w.name]
    assert len(standin) == 1 and len(native) == 1, sorted(p.name for p in folder.iterdir())
    return standin[0], native[0]


def wheel_names(wheel):
    """The files a wheel installs, folders (which some tools list) left out."""
    with zipfile.ZipFile(wheel) as archive:
        return {n for n in archive.namelist() if ".dist-info/" not in n and not n.endswith("/")}


def wheel_metadata(wheel):
    with zipfile.ZipFile(wheel) as archive:
        name = next(n for n in archive.namelist() if n.endswith(".dist-info/METADATA"))
        return Parser().parsestr(archive.read(name).decode())


def test_the_modules_wheel_holds_the_libraries_stubs_and_marker_only(wheels):
    standin, native = wheels
    names = wheel_names(native)
    libraries = names - STUBS_AND_MARKER
    assert names >= STUBS_AND_MARKER
    assert sorted(n.split(".")[0].replace("/", ".") for n in libraries) == sorted(NATIVE_MODULES)
    assert all(n.endswith(tuple(EXTENSION_SUFFIXES)) for n in libraries), libraries
    with zipfile.ZipFile(native) as archive:
        assert archive.read("morvel/py.typed") == b"partial\n"
        assert not [n for n in archive.namelist() if n.endswith("entry_points.txt")]
    # Nothing of the stand-in's, and nothing the stand-in has of the modules'.
    assert not names & wheel_names(standin)
    meta = wheel_metadata(native)
    assert meta["Name"] == "morvel-native"
    assert sorted(r.split(">")[0] for r in meta.get_all("Requires-Dist")
                  if "extra ==" not in r) == ["click", "numpy", "simplejson"]
    assert not meta.get_all("Provides-Dist")
    # One version for both.
    assert wheel_metadata(standin)["Version"] == meta["Version"]


def test_the_standin_wheel_holds_the_host_layer_and_the_program(wheels):
    standin, _ = wheels
    names = wheel_names(standin)
    assert "morvel/__init__.py" in names and "morvel/ostra/sdk/const.py" in names
    assert all(n.endswith(".py") for n in names), names
    with zipfile.ZipFile(standin) as archive:
        entry_points = next(n for n in archive.namelist() if n.endswith("entry_points.txt"))
        assert "morvel = morvel.ostra.sdk.verbs:cli" in archive.read(entry_points).decode()
    assert "Never install this next to the morvel SDK" in wheel_metadata(standin).get_payload()


def tree_files(site, scripts):
    """{path: digest} of every file under the environment's morvel folder,
    bytecode left out, and of the `morvel` program."""
    files = {}
    for path in [*site.joinpath("morvel").rglob("*"), *scripts.glob("morvel*")]:
        if path.is_file() and "__pycache__" not in path.parts:
            files[path] = hashlib.sha256(path.read_bytes()).hexdigest()
    return files


@pytest.fixture
def environment(tmp_path):
    """A fresh virtual environment with pip; runs commands in it."""
    home = tmp_path / "env"
    try:
        import venv
        venv.EnvBuilder(with_pip=True).create(home)
    except Exception as error:  # an embeddable interpreter has neither venv nor ensurepip
        pytest.skip(f"no virtual environment with pip here: {error}")
    scripts = Path(sysconfig.get_path("scripts", vars={"base": str(home)}))
    python = scripts / ("python.exe" if sys.platform == "win32" else "python")
    site = Path(subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
        capture_output=True, text=True, check=True).stdout.strip())

    def run(*args, check=True):
        done = subprocess.run([str(python), *args], capture_output=True, text=True,
                              env=clean_env(), timeout=300)
        if check:
            assert done.returncode == 0, done.stdout + done.stderr
        return done

    def pip(*args):
        return run("-m", "pip", "--disable-pip-version-check", "--no-input", *args)

    return site, scripts, run, pip


def test_the_modules_install_into_another_morvel_tree_and_uninstall_cleanly(wheels, environment):
    standin, native = wheels
    site, scripts, run, pip = environment
    # Another distribution's `morvel` tree, as the SDK's would be: the
    # stand-in, plus a constant and Python modules under the libraries'
    # names that only this tree has.
    pip("install", "--no-deps", str(standin))
    const = site / "morvel/ostra/sdk/const.py"
    const.write_text(const.read_text() + '\nDEFAULT_BUNDLE_PATH = "/the/sdk/own/bundle"\n')
    for module in NATIVE_MODULES:
        site.joinpath(*module.split(".")).with_suffix(".py").write_text(
            "raise ImportError('the SDK module was imported, not the library')\n")
    sdk = tree_files(site, scripts)

    pip("install", "--no-deps", str(native))
    installed = tree_files(site, scripts)
    assert {p: d for p, d in installed.items() if p in sdk} == sdk
    added = {p.relative_to(site).as_posix() for p in installed.keys() - sdk.keys()}
    assert added == wheel_names(native)

    # The libraries run against that tree's host layer.  The dependencies
    # come from this interpreter's environment, after the tree's own folder.
    deps = sysconfig.get_path("purelib")
    result = run("-c", textwrap.dedent(f"""
        import sys
        sys.path.append({deps!r})
        import datetime, types, numpy as np
        from importlib.machinery import EXTENSION_SUFFIXES
        from morvel.ostra import interface
        from morvel.ostra.sdk import verbs
        from morvel.ostra.mod.mod_quant_data.data_sources import barmill
        from morvel.ostra.utils import zr_json
        from morvel.ostra.mod.mod_optimizer2 import mod
        for m in (verbs, barmill, zr_json, mod):
            assert m.__file__.startswith({str(site)!r}), m.__file__
            assert m.__file__.endswith(tuple(EXTENSION_SUFFIXES)), m.__file__
        print(verbs.DEFAULT_BUNDLE_PATH)
        bars = np.zeros(4, dtype=[("orig_time", "i8"), ("volume", "i8")])
        bars["volume"] = 1
        print(barmill.resample_bars(types.SimpleNamespace(type="CS"), bars, None, 2)["volume"])
        day = datetime.date(2024, 1, 2)
        print(zr_json.convert_json_to_dict(zr_json.convert_dict_to_json({{"d": day}})) == {{"d": day}})
        print(issubclass(mod.Optimizer2Mod, interface.AbstractMod))
    """), check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["/the/sdk/own/bundle", "[2 2]", "True", "True"]

    listed = pip("show", "-f", "morvel-native").stdout
    assert all(name in listed for name in added)
    pip("uninstall", "-y", "morvel-native")
    assert tree_files(site, scripts) == sdk
    assert "morvel-standin" in pip("list").stdout
