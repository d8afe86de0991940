"""README.md and the maintainers' guide tell the truth: each Python example
runs as pasted, in a fresh interpreter, and prints what its comments say; the
shell completion line the README gives works in a real bash."""
import functools
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from support import MORVEL_PROGRAM, clean_env

README = Path(__file__).resolve().parents[1] / "README.md"
GUIDE = README.parent / "docs" / "maintaining.md"


def python_examples():
    """(file: heading above the block, code) for every ```python block."""
    examples = []
    for document in (README, GUIDE):
        heading = ""
        text = document.read_text(encoding="utf-8")
        for match in re.finditer(r"^(#+ [^\n]*)$|^```python\n(.*?)^```$", text, re.M | re.S):
            if match.group(1):
                heading = match.group(1).lstrip("# ").strip()
            else:
                examples.append((f"{document.name}: {heading}", match.group(2)))
    return examples


def expected_output(code):
    """The comment of each `print(...)  # text` line, in order; None when some
    print has no such comment (its output is then not checked)."""
    prints = [line for line in code.splitlines() if line.lstrip().startswith("print(")]
    comments = [re.search(r"\)  # (.*)$", line) for line in prints]
    return None if not all(comments) else [c.group(1) for c in comments]


def clock_repeats_its_readings():
    """Whether time.time() gives the same reading several times running, as
    Windows's 15.6 ms clock does.  distributed, on Windows before Python 3.13,
    calibrates its own clock by waiting for such repeats, forever where the
    clock is finer (as under wine)."""
    readings = [time.time() for _ in range(10)]
    return len(set(readings)) <= 5


@functools.cache
def empty_pipe_messages_arrive():
    """Whether an empty message sent down a multiprocessing pipe can be
    received once poll() has seen it.  joblib's default process pool wakes
    the thread that manages it with such messages, polling before it reads;
    where the read then never returns (as under wine), that thread and the
    pool wait forever.  A stuck reader stays behind in a daemon thread."""
    reader, writer = multiprocessing.Pipe(duplex=False)
    writer.send_bytes(b"")

    def poll_then_read():
        if reader.poll():
            reader.recv_bytes()

    receiver = threading.Thread(target=poll_then_read, daemon=True)
    receiver.start()
    receiver.join(timeout=10)
    return not receiver.is_alive()


def example_marks(code):
    if ("dask.distributed" in code and sys.platform == "win32" and sys.version_info < (3, 13)
            and not clock_repeats_its_readings()):
        return [pytest.mark.skip(reason="distributed's Windows clock needs time.time() to "
                                        "repeat its readings, and this one does not")]
    if "joblib" in code and sys.platform == "win32" and not empty_pipe_messages_arrive():
        return [pytest.mark.skip(reason="joblib's process pool needs empty pipe messages to "
                                        "arrive, and here they do not")]
    return []


def example_params():
    return [pytest.param(code, id=heading, marks=example_marks(code))
            for heading, code in python_examples()]


@pytest.mark.parametrize("code", example_params())
def test_example_runs_as_pasted(code, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    # UTF-8 both ways: a pipe on Windows would carry the ANSI code page.
    result = subprocess.run([sys.executable, str(script)], capture_output=True,
                            encoding="utf-8", cwd=tmp_path, timeout=120,
                            env=clean_env(MORVEL_CONFIG_DIR=tmp_path / "config",
                                          PYTHONIOENCODING="utf-8"))
    assert result.returncode == 0, result.stderr
    expected = expected_output(code)
    if expected is not None:
        assert result.stdout.splitlines() == expected


def completion_env(**extra):
    path = os.pathsep.join([str(MORVEL_PROGRAM.parent), os.environ.get("PATH", "")])
    return clean_env(PATH=path, **extra)


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish"])
def test_completion_script_for_each_shell(shell):
    # By its path: Windows looks a program up on the PATH of the parent, not the child's.
    script = subprocess.run([str(MORVEL_PROGRAM)], capture_output=True, text=True, timeout=60,
                            env=completion_env(_MORVEL_COMPLETE=f"{shell}_source")).stdout
    assert "_MORVEL_COMPLETE" in script and f"{shell}_complete" in script


@pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")
@pytest.mark.parametrize("words, answer", [
    ("morvel lic", "license"),
    ("morvel update-data --ba", "--base"),
])
def test_bash_completion_answers_after_the_documented_line(words, answer):
    line = re.search(r'^eval "\$\(_MORVEL_COMPLETE=bash_source morvel\)".*$',
                     README.read_text(encoding="utf-8"), re.M)
    assert line, "README lost the bash completion line"
    session = (f"{line.group(0).split('#')[0]}\n"
               f"COMP_WORDS=({words}); COMP_CWORD={len(words.split()) - 1}\n"
               # what bash runs on <Tab>: the function registered for the command
               'complete -p morvel | grep -q -- "-F _morvel_completion morvel$"\n'
               "_morvel_completion morvel\n"
               'printf "%s\\n" "${COMPREPLY[@]}"\n')
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", session], capture_output=True,
                            text=True, timeout=60, env=completion_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [answer]
