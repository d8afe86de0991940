"""Helpers shared by the suites: fresh interpreters over a host tree that a
test controls, the installed `morvel` program, and what the suites share
with the benchmarks and scripts."""
import importlib.util
import os
import shutil
import site
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

# The benchmarks and scripts run without the tests, so what the tests share
# with them lives there: the baselines in bench/.  Appended, so they never
# shadow a test module.
for _folder in (ROOT / "bench", ROOT / "scripts"):
    if str(_folder) not in sys.path:
        sys.path.append(str(_folder))

from baselines import plain_steps, py_decode, py_encode  # noqa: E402, F401 - for the suites

# The four native modules, each a library of the `morvel-native` wheel.
NATIVE_MODULES = (
    "morvel.ostra.sdk.verbs",
    "morvel.ostra.mod.mod_quant_data.data_sources.barmill",
    "morvel.ostra.utils.zr_json",
    "morvel.ostra.mod.mod_optimizer2.mod",
)

# The `morvel` program that installing the package made: beside the
# interpreter in a virtual environment, in the scripts folder on Windows.
if sys.platform == "win32":
    MORVEL_PROGRAM = Path(sysconfig.get_path("scripts")) / "morvel.exe"
else:
    MORVEL_PROGRAM = Path(sys.executable).with_name("morvel")

# Settings the host layer reads from the environment before its store.
STORED_SETTINGS = ("MORVEL_LICENSE", "MORVEL_APPKEY_LICENSE", "morvelsdk_env")


def installed_library(name):
    """The file of an installed native module, wherever the install put it."""
    return Path(importlib.util.find_spec(name).origin)


def copy_installed_package(dest):
    """Copies the installed `morvel` package, native modules included, to `dest`.

    A regular install keeps the package in one folder; an editable install
    spreads it over several (the built libraries, and the source tree for the
    Python files), which are merged here the way the import system searches
    them: the first folder that holds a file wins.
    """
    folders = importlib.util.find_spec("morvel").submodule_search_locations
    for folder in reversed(list(folders)):
        shutil.copytree(folder, dest, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("__pycache__"))
    return dest


def clean_env(**extra):
    """The environment of a child process: no user config, no bytecode files."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MORVEL", "morvel"))}
    env.update(PYTHONDONTWRITEBYTECODE="1")
    env.update({k: str(v) for k, v in extra.items()})
    return env


# A child over a host tree starts without the `site` step, so that no import
# hook of this environment (an editable install adds one that takes `morvel`
# before any path entry) can shadow the tree; the tree and this environment's
# package folders are on PYTHONPATH instead, the tree first.
_PACKAGE_FOLDERS = [*site.getsitepackages(),
                    *([site.getusersitepackages()] if site.ENABLE_USER_SITE else [])]


def tree_command(code):
    """The command line of a fresh interpreter that runs `code` over a host tree."""
    return [sys.executable, "-S", "-c", code]


def tree_env(tree, **extra):
    """The environment of a child whose `morvel` package comes from `tree`."""
    path = os.pathsep.join([str(tree), *_PACKAGE_FOLDERS])
    return clean_env(PYTHONPATH=path, **extra)


def run_python(code, tree=None, **env):
    """Runs `code` in a fresh interpreter; returns the CompletedProcess."""
    if tree is None:
        command, child_env, cwd = [sys.executable, "-c", code], clean_env(**env), None
    else:
        command, child_env, cwd = tree_command(code), tree_env(tree, **env), str(tree)
    return subprocess.run(command, capture_output=True, text=True, env=child_env,
                          timeout=120, cwd=cwd)


def python_output(code, tree=None, **env):
    """The output of `code` (dedented) run in a fresh interpreter, which must
    succeed."""
    result = run_python(textwrap.dedent(code), tree, **env)
    assert result.returncode == 0, result.stderr
    return result.stdout


def click_error(args):
    """What click itself reports after "Error: " for `args` given to a plain
    command with no options of its own; its wording changes between releases
    (8.1: "No such option: -k", later "No such option '-k'.")."""
    import click
    from click.testing import CliRunner
    output = CliRunner().invoke(click.Command("plain"), args).output
    return next(line for line in output.splitlines() if line.startswith("Error: "))[7:]
