"""The pins of a project environment: the first block of requirements.txt (the
blocks after it hold the oldest supported set, the free-threaded set, the
cross-building tools and the benchmark extras), as scripts/python_version.sh's
environment_pins gives them for an ordinary interpreter.  For places without
bash, such as cibuildwheel's test environments on Windows:

    python scripts/pins.py             # prints them
    python scripts/pins.py --install   # installs them with this interpreter's pip
"""
import subprocess
import sys
import tempfile
from pathlib import Path

REQUIREMENTS = Path(__file__).resolve().parents[1] / "requirements.txt"


def pins():
    text = REQUIREMENTS.read_text(encoding="utf-8")
    return text.split("\n# -- ", 1)[0] + "\n"


def main():
    if sys.argv[1:] == ["--install"]:
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "pins.txt"
            path.write_text(pins(), encoding="utf-8")
            subprocess.run([sys.executable, "-m", "pip", "install", "-r", str(path)], check=True)
    elif sys.argv[1:]:
        sys.exit(__doc__)
    else:
        sys.stdout.write(pins())


if __name__ == "__main__":
    main()
