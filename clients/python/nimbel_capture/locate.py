"""Finding the capture program: the explicit path, then $NIMBEL_CAPTURE_PATH, then the PATH, then
the release build of the checkout this library lives in. The simulated program is used only when
it is asked for by name (or with simulated=True), never as a fallback: its microphone is a test
tone."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Mapping, Optional

from .events import CaptureError

PROGRAM_NAME = "nimbel-capture"
SIMULATED_PROGRAM_NAME = "nimbel-capture-sim"
PATH_VARIABLE = "NIMBEL_CAPTURE_PATH"


def _is_executable_file(candidate: Path) -> bool:
    return candidate.is_file() and os.access(candidate, os.X_OK)


def _checkout_root() -> Optional[Path]:
    # nimbel_capture/ of clients/python/; an installed package is in no checkout.
    package = Path(__file__).resolve().parent
    root = package.parents[2]
    if package.parent.parent.name == "clients" and (root / "CMakeLists.txt").exists():
        return root
    return None


def find_capture_path(path: Optional[str] = None, *, simulated: bool = False,
                      env: Optional[Mapping[str, str]] = None) -> str:
    """The path of the capture program. `path` is a path, or a bare name searched like the
    default one. Raises CaptureError "not-found", naming every place searched, when there is
    none."""
    env = os.environ if env is None else env
    searched: list[str] = []
    given = path if path is not None else (None if simulated else env.get(PATH_VARIABLE))
    origin = "the given path" if path is not None else f"${PATH_VARIABLE}"
    name = SIMULATED_PROGRAM_NAME if simulated else PROGRAM_NAME
    if given:
        if "/" in given:
            resolved = Path(given).resolve()
            if _is_executable_file(resolved):
                return str(resolved)
            raise CaptureError(
                "not-found",
                f"the capture program was not found: {origin} {resolved} is not an executable file")
        name = given  # a bare name: searched below
    elif not simulated:
        searched.append(f"${PATH_VARIABLE} (not set)")
    path_dirs = [d for d in env.get("PATH", "").split(os.pathsep) if d]
    for directory in path_dirs:
        candidate = Path(directory, name).resolve()
        if _is_executable_file(candidate):
            return str(candidate)
    searched.append(f"the PATH ({os.pathsep.join(path_dirs) or 'empty'})")
    root = _checkout_root()
    if root is not None:
        candidate = root / "build" / "release" / "src" / name
        if _is_executable_file(candidate):
            return str(candidate)
        searched.append(str(candidate))
    raise CaptureError(
        "not-found",
        f"the capture program {name} was not found; searched {', '.join(searched)}. "
        f"Set {PATH_VARIABLE} to its path or pass the path to spawn().")
