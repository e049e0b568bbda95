"""The package's build backend: builds the wheel (and an editable wheel, and an sdist) with the
standard library alone, so that `pip install` works with no package index and no build
dependencies, on any Python the library supports. The package's metadata lives here."""

from __future__ import annotations

import base64
import hashlib
import io
import os
import tarfile
import zipfile
from pathlib import Path

NAME = "nimbel-capture"
VERSION = "0.1.0"
SUMMARY = ("asyncio host library for the NimbelCapture audio-capture process: start, pause, stop, "
           "gap-filled PCM and voice playback.")
REQUIRES_PYTHON = ">=3.9"
PACKAGE = "nimbel_capture"
HERE = Path(__file__).resolve().parent
DIST = f"{PACKAGE}-{VERSION}"
WHEEL_NAME = f"{DIST}-py3-none-any.whl"


def _metadata() -> str:
    readme = (HERE / "README.md").read_text("utf-8")
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {VERSION}\nSummary: {SUMMARY}\n"
            f"License: MIT\nRequires-Python: {REQUIRES_PYTHON}\n"
            f"Description-Content-Type: text/markdown\n\n{readme}")


def _package_files():
    """The package's files (a symlinked file is read through its link)."""
    for path in sorted((HERE / PACKAGE).iterdir()):
        if path.is_file() and (path.suffix in (".py", ".json") or path.name == "py.typed"):
            yield f"{PACKAGE}/{path.name}", path.read_bytes()


def _write_wheel(directory: str, files) -> str:
    records = []
    target = os.path.join(directory, WHEEL_NAME)
    info = f"{DIST}.dist-info"
    files = list(files) + [
        (f"{info}/METADATA", _metadata().encode()),
        (f"{info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: nimbel-build\nRoot-Is-Purelib: true\n"
                          b"Tag: py3-none-any\n"),
        (f"{info}/top_level.txt", f"{PACKAGE}\n".encode()),
    ]
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            wheel.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            records.append(f"{name},sha256={digest},{len(data)}")
        records.append(f"{info}/RECORD,,")
        wheel.writestr(zipfile.ZipInfo(f"{info}/RECORD", (2020, 1, 1, 0, 0, 0)),
                       "\n".join(records) + "\n")
    return WHEEL_NAME


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _package_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A .pth file puts this folder on sys.path: the installed package is the source itself.
    return _write_wheel(wheel_directory, [(f"{PACKAGE}.pth", f"{HERE}\n".encode())])


def build_sdist(sdist_directory, config_settings=None):
    name = f"{DIST}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as sdist:
        def add(arcname: str, data: bytes) -> None:
            member = tarfile.TarInfo(f"{DIST}/{arcname}")
            member.size = len(data)
            member.mtime = 1577836800
            sdist.addfile(member, io.BytesIO(data))
        for arcname, data in _package_files():
            add(arcname, data)
        for extra in ("pyproject.toml", "build_backend.py", "README.md"):
            add(extra, (HERE / extra).read_bytes())
        add("PKG-INFO", _metadata().encode())
    return name
