"""The module frame: one module a process, in one interpreter, built once;
and import failures of the native modules: the real exception, an "init"
traceback entry, and nothing half-built left behind.  Each case runs in a
fresh interpreter."""
import textwrap

import pytest

from support import installed_library, python_output

DATA_SOURCES = installed_library("morvel.ostra.mod.mod_quant_data.data_sources.barmill").parent

# Prints the exception's type and text, then the module's "init" entry.
REPORT = """
    except BaseException as e:
        import traceback
        print(type(e).__name__, e, sep=": ")
        for entry in traceback.extract_tb(e.__traceback__):
            if entry.name.startswith("init "):
                print(entry.name, entry.filename, entry.lineno, sep=" | ")
"""


def report(body):
    code = "try:\n" + textwrap.indent(textwrap.dedent(body), "    ") + textwrap.dedent(REPORT)
    return python_output(code).splitlines()


@pytest.mark.parametrize("body, error, entry", [
    pytest.param("""
        import click
        def group(*a, **k):
            raise RuntimeError("no groups today")
        click.group = group
        import morvel.ostra.sdk.verbs
    """, "RuntimeError: no groups today", "init morvel.ostra.sdk.verbs | morvel\\ostra\\sdk\\verbs | 28",
        id="verbs-click-group-raises"),
    pytest.param("""
        import builtins, traceback
        del builtins.any
        import morvel.ostra.sdk.verbs
    """, "NameError: name 'any' is not defined", "init morvel.ostra.sdk.verbs | morvel\\ostra\\sdk\\verbs | 1",
        id="verbs-without-any"),
    pytest.param("""
        import sys, simplejson
        sys.modules["datetime"] = None
        import morvel.ostra.utils.zr_json
    """, "ModuleNotFoundError: import of datetime halted; None in sys.modules",
        "init morvel.ostra.utils.zr_json | morvel\\ostra\\utils\\zr_json | 4",
        id="zr_json-without-datetime"),
])
def test_import_fails_with_the_steps_own_exception(body, error, entry):
    assert report(body) == [error, entry]


def test_failed_import_under_another_name_leaves_no_module_behind():
    # Loaded as a top-level module its relative import fails; the full-name
    # entry the exec step made must go with it.
    out = report(f"""
        import sys
        sys.path.insert(0, {str(DATA_SOURCES)!r})
        try:
            import barmill
        except ImportError as e:
            print("first:", type(e).__name__)
        print("left:", "morvel.ostra.mod.mod_quant_data.data_sources.barmill" in sys.modules)
        from morvel.ostra.mod.mod_quant_data.data_sources import barmill
        print("second:", callable(barmill.resample_bars), barmill.__name__)
        raise SystemExit
    """)
    assert out[:3] == ["first: ImportError", "left: False",
                       "second: True morvel.ostra.mod.mod_quant_data.data_sources.barmill"]


def test_an_entry_made_by_someone_else_is_left_alone():
    out = report("""
        import importlib.util, sys, types
        spec = importlib.util.find_spec("morvel.ostra.utils.zr_json")
        placeholder = types.ModuleType("placeholder")
        sys.modules["morvel.ostra.utils.zr_json"] = placeholder
        sys.modules["simplejson"] = None
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
        except ImportError:
            pass
        print(sys.modules["morvel.ostra.utils.zr_json"] is placeholder)
        raise SystemExit
    """)
    assert out[0] == "True"


# ---------------------------------------------------------------- once a process

def test_second_import_gives_same_module_and_runs_steps_once(host_tree):
    out = python_output("""
        import sys, importlib, click
        calls = []
        real_group = click.group
        click.group = lambda *a, **k: calls.append(1) or real_group(*a, **k)
        import morvel.ostra.sdk.verbs as first
        cli = first.cli
        del sys.modules['morvel.ostra.sdk.verbs']
        second = importlib.import_module('morvel.ostra.sdk.verbs')
        print(first is second, second.cli is cli, len(calls))
    """, host_tree)
    assert out.split() == ["True", "True", "1"]


def test_exec_for_another_module_object_is_refused(host_tree):
    out = python_output("""
        import importlib.util
        spec = importlib.util.find_spec('morvel.ostra.sdk.verbs')
        a = importlib.util.module_from_spec(spec)
        b = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(a)
        spec.loader.exec_module(a)          # the same object again: nothing happens
        try:
            spec.loader.exec_module(b)
        except RuntimeError as e:
            print(e)
        print(importlib.util.module_from_spec(spec) is a)
    """, host_tree)
    assert out.splitlines() == [
        "Module 'verbs' has already been imported. Re-initialisation is not supported.",
        "True"]


def test_second_interpreter_is_refused(host_tree):
    out = python_output("""
        import sys
        import morvel.ostra.sdk.verbs
        # A subinterpreter sharing the main one's GIL: the interpreter itself
        # turns extension modules away from isolated ones before they run.
        if sys.version_info >= (3, 13):
            import _interpreters as interpreters
            interp = interpreters.create("legacy")
        else:
            import _xxsubinterpreters as interpreters
            interp = interpreters.create(**({"isolated": False} if sys.version_info >= (3, 12) else {}))
        code = '''
        try:
            import morvel.ostra.sdk.verbs
        except ImportError as e:
            assert str(e) == ("Interpreter change detected - this module can only be "
                              "loaded into one interpreter per process."), e
        else:
            raise AssertionError("imported in a second interpreter")
        '''
        failure = interpreters.run_string(interp, __import__('textwrap').dedent(code))
        assert failure is None, failure  # from 3.13 on, failures are returned
        print('refused')
    """, host_tree)
    assert out.strip() == "refused"
