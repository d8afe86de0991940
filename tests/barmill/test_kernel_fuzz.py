"""The fused kernel against the plain numpy steps on a few thousand generated
cases (tests/kernel_fuzz.py): random record types and views, some of them
ending right at an unreadable page, random bytes and extreme values, both
paths.  The cases run in child interpreters, where a wrong read kills only
the worker that made it; every crash and mismatch is reported with its case
and the command that replays it.  MORVEL_FUZZ_SEED and MORVEL_FUZZ_CASES
pick other cases."""
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import kernel_fuzz
from support import clean_env


def run_batch(batch, batches):
    command = [sys.executable, kernel_fuzz.__file__, "--json", "--seed", str(kernel_fuzz.SEED),
               "--cases", str(kernel_fuzz.CASES), "--batch", f"{batch}/{batches}"]
    # A guard against a hang only; the run takes seconds.
    child = subprocess.run(command, capture_output=True, text=True, timeout=3600, env=clean_env())
    lines = child.stdout.splitlines()
    assert child.returncode == 0 and lines[-1:] == ["done"], \
        f"the fuzzer itself failed (exit {child.returncode}):\n{child.stderr[-4000:]}"
    return [json.loads(line) for line in lines[:-1]]


def test_fused_kernel_agrees_with_plain_steps():
    batches = os.cpu_count() or 1
    with ThreadPoolExecutor(batches) as pool:
        found = pool.map(lambda b: run_batch(b, batches), range(batches))
    failures = [f for batch in found for f in batch]
    if failures:
        pytest.fail(f"seed {kernel_fuzz.SEED}, {kernel_fuzz.CASES} cases:\n" + kernel_fuzz.report(failures),
                    pytrace=False)
