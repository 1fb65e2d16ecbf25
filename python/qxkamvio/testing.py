# SPDX-License-Identifier: MIT
"""A virtual camera for tests and demos, so no hardware is needed.

``virtual_camera(card_dir)`` starts ``kamvio-camera`` serving the folder
``card_dir`` (laid out like a memory card: ``DCIM/100KAMVI/IMG_0001.JPG``)
on a socket in a new temporary folder, and stops it on leaving::

    with virtual_camera("card") as device, Camera(device) as camera:
        print(camera.files())

The program is looked for at ``$KAMVIO_CAMERA``, beside the installed
package or in the build tree, then on ``PATH``.

Exports: :func:`virtual_camera`, :func:`find_camera_program`.
"""
from __future__ import annotations

import contextlib
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Iterator, List, Optional, Sequence, Tuple, Union

__all__ = ["virtual_camera", "find_camera_program"]

_PROGRAM = "kamvio-camera"


def find_camera_program() -> str:
    """The path of ``kamvio-camera``; :class:`FileNotFoundError` if none."""
    explicit = os.environ.get("KAMVIO_CAMERA")
    if explicit:
        return explicit
    here = Path(__file__).resolve().parent
    places: List[Path] = []
    try:
        from . import _paths
        base = here.joinpath(*([".."] * _paths.PREFIX_LEVELS)) if _paths.PREFIX_LEVELS else Path("/")
        places.append(base / _paths.CAMERA_DIR / _PROGRAM)
    except ImportError:
        pass
    places.append(here.parent.parent / "build" / "camera" / _PROGRAM)
    for place in places:
        if place.is_file() and os.access(str(place), os.X_OK):
            return str(place.resolve())
    found = shutil.which(_PROGRAM)
    if found:
        return found
    raise FileNotFoundError("%s not found (set KAMVIO_CAMERA to its path)" % _PROGRAM)


@contextlib.contextmanager
def virtual_camera(card_dir: Union[str, "os.PathLike[str]"], *, mhbs: Optional[int] = None,
                   thumbnail_size: Optional[Tuple[int, int]] = None, faults: Sequence[str] = (),
                   timeout: float = 10.0) -> Iterator[str]:
    """Serves ``card_dir`` from a virtual camera; yields its device path.

    ``mhbs`` sets the block limit, ``thumbnail_size`` (width, height) the
    thumbnails' size, and each of ``faults`` is a ``--fault`` rule such as
    ``"result:cmd=0x42,nth=2,code=5"``. The camera's messages go to
    ``camera.log`` in the temporary folder, shown in the error should it
    fail to start within ``timeout`` seconds.
    """
    card = Path(card_dir)
    if not card.is_dir():
        raise FileNotFoundError("card folder %s does not exist" % card)
    work = Path(tempfile.mkdtemp(prefix="kamvio-camera-"))
    socket = work / "camera.sock"
    command = [find_camera_program(), "--dir", str(card), "--socket", str(socket)]
    if mhbs is not None:
        command += ["--mhbs", str(mhbs)]
    if thumbnail_size is not None:
        command += ["--thumb-width", str(thumbnail_size[0]), "--thumb-height", str(thumbnail_size[1])]
    for fault in faults:
        command += ["--fault", fault]
    log_path = work / "camera.log"
    process: Optional[subprocess.Popen] = None
    try:
        with open(log_path, "wb") as log:
            process = subprocess.Popen(command, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        # The camera says so once it accepts connections; the socket file
        # alone appears a moment before that.
        while b"listening on" not in log_path.read_bytes():
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s did not start: %s" % (_PROGRAM, log_path.read_text(errors="replace").strip()))
            time.sleep(0.02)
        yield str(socket)
    finally:
        if process is not None:
            # Only the process started here is stopped, by its own handle.
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(str(work), ignore_errors=True)
