"""Packs a wheel of this project from libraries built for another platform.

    python scripts/pack_wheel.py --tag cp310-cp310-win_amd64 --out DIR STAGED...

STAGED are folders laid out as the wheel's root, as `cmake --install
BUILD --prefix STAGED` lays them out: the built libraries, their stubs and
py.typed under morvel/...  The wheel holds them, as the native wheels do
(pyproject.toml's wheel.packages adds nothing), and the dist-info that
scikit-build-core writes for those: METADATA made by scikit-build-core from
pyproject.toml, the licence files under licenses/, WHEEL with the tag, and
RECORD with each file's hash.
Prints the wheel's path.  Needs scikit-build-core (pinned), which makes
METADATA the same as that of the wheels it builds itself.
"""
import argparse
import base64
import hashlib
import os
import sys
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib


def metadata(pyproject):
    from scikit_build_core.build.metadata import get_standard_metadata
    from scikit_build_core.settings.skbuild_read_settings import SettingsReader

    settings = SettingsReader.from_file(ROOT / "pyproject.toml").settings
    # The readme and the licence files are found from the working folder.
    here = os.getcwd()
    os.chdir(ROOT)
    try:
        return get_standard_metadata(pyproject, settings, build_state="wheel")
    finally:
        os.chdir(here)


def staged_files(folders):
    for folder in map(Path, folders):
        for path in sorted(folder.rglob("*")):
            if path.is_file():
                yield path.relative_to(folder).as_posix(), path


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def pack(tag, out, staged):
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    meta = metadata(pyproject)
    name = meta.canonical_name.replace("-", "_")
    dist_info = f"{name}-{meta.version}.dist-info"
    wheel = Path(out) / f"{name}-{meta.version}-{tag}.whl"

    if pyproject["tool"]["scikit-build"]["wheel"]["packages"]:
        sys.exit("pack_wheel: the native wheels hold only what CMake installs")
    files = {}
    for arcname, path in staged_files(staged):
        if arcname in files:
            sys.exit(f"pack_wheel: {arcname} comes twice")
        files[arcname] = path.read_bytes()
    if not any(n.endswith((".so", ".pyd")) for n in files):
        sys.exit("pack_wheel: no built library among the staged files")

    if meta.scripts or meta.gui_scripts or meta.entrypoints:
        sys.exit("pack_wheel: the native wheels have no entry points")
    files[f"{dist_info}/METADATA"] = bytes(meta.as_rfc822())
    # Where the License-File fields of METADATA point.
    for path in meta.license_files or ():
        files[f"{dist_info}/licenses/{path.as_posix()}"] = (ROOT / path).read_bytes()
    files[f"{dist_info}/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: morvel scripts/pack_wheel.py\n"
        f"Root-Is-Purelib: false\nTag: {tag}\n\n").encode()

    record = [record_line(n, data) for n, data in files.items()]
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()

    # Reproducible when SOURCE_DATE_EPOCH is set, as for the other wheels.
    stamp = time.gmtime(max(int(os.environ.get("SOURCE_DATE_EPOCH", time.time())), 315532800))
    wheel.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for arcname, data in files.items():
            info = zipfile.ZipInfo(arcname, stamp[:6])
            info.compress_type = zipfile.ZIP_DEFLATED
            executable = arcname.endswith((".so", ".pyd"))
            info.external_attr = (0o755 if executable else 0o644) << 16
            archive.writestr(info, data)
    return wheel


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tag", required=True, help="e.g. cp310-cp310-win_amd64")
    parser.add_argument("--out", required=True, help="the folder for the wheel")
    parser.add_argument("staged", nargs="+", help="folders laid out as the wheel's root")
    args = parser.parse_args()
    if args.tag.count("-") != 2:
        parser.error(f"a tag is interpreter-abi-platform, not {args.tag}")
    print(pack(args.tag, args.out, args.staged))


if __name__ == "__main__":
    main()
