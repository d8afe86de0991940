"""scripts/pack_wheel.py, which packs the wheels built for other platforms:
its wheel holds the staged files (libraries, stubs, py.typed) and a RECORD
that matches them, and pip installs it."""
import base64
import csv
import hashlib
import importlib.util
import io
import subprocess
import sys
import zipfile

import pytest

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

from support import ROOT

SCRIPT = ROOT / "scripts" / "pack_wheel.py"
LIBRARY = "morvel/ostra/utils/zr_json.cpython-310-x86_64-linux-gnu.so"
STAGED = {LIBRARY: b"\x7fELF stands in for a library",
          "morvel/ostra/utils/zr_json.pyi": b"def convert_dict_to_json(dict_obj: object) -> str: ...\n",
          "morvel/py.typed": b"partial\n"}


@pytest.fixture
def wheel(tmp_path):
    staged = tmp_path / "staged"
    for name, data in STAGED.items():
        (staged / name).parent.mkdir(parents=True, exist_ok=True)
        (staged / name).write_bytes(data)
    from packaging.tags import sys_tags
    tag = next(iter(sys_tags()))
    out = subprocess.run([sys.executable, str(SCRIPT), "--tag", str(tag), "--out",
                          str(tmp_path / "dist"), str(staged)],
                         capture_output=True, text=True, check=True).stdout.strip()
    return zipfile.ZipFile(out)


def test_the_wheel_holds_the_staged_files_with_their_hashes(wheel):
    names = wheel.namelist()
    assert {n for n in names if ".dist-info/" not in n} == set(STAGED)

    dist_info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/RECORD"))
    record = list(csv.reader(io.StringIO(wheel.read(f"{dist_info}/RECORD").decode())))
    assert sorted(row[0] for row in record) == sorted(names)
    for name, digest, size in record:
        if name.endswith("RECORD"):
            assert digest == size == ""
            continue
        data = wheel.read(name)
        expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        assert (digest, int(size)) == (f"sha256={expected.decode()}", len(data)), name

    metadata = wheel.read(f"{dist_info}/METADATA").decode().split("\n\n")[0].splitlines()
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    assert "Name: morvel-native" in metadata
    assert {f"Requires-Dist: {d}" for d in project["dependencies"]} <= set(metadata)
    # Each licence file named in METADATA is in the wheel, as it is in the tree.
    assert f"License-Expression: {project['license']}" in metadata
    licenses = [line.split(": ", 1)[1] for line in metadata if line.startswith("License-File: ")]
    assert licenses == project["license-files"]
    for name in licenses:
        assert wheel.read(f"{dist_info}/licenses/{name}") == (ROOT / name).read_bytes()
    assert f"{dist_info}/entry_points.txt" not in names
    assert "Root-Is-Purelib: false" in wheel.read(f"{dist_info}/WHEEL").decode()


@pytest.mark.skipif(importlib.util.find_spec("pip") is None,
                    reason="this environment has no pip")
def test_pip_installs_the_wheel(wheel, tmp_path):
    target = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--no-index",
                    "--disable-pip-version-check", "--target", str(target), wheel.filename],
                   check=True, capture_output=True)
    for name, data in STAGED.items():
        assert (target / name).read_bytes() == data
    # Nothing else: no program, nothing outside the package and the dist-info.
    assert [p.name for p in target.iterdir() if not p.name.endswith(".dist-info")] == ["morvel"]
