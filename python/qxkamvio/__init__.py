"""Python interface to a USB still camera through the QxKamvio library.

Pure Python over ``ctypes``: it loads ``libQxKamvio.so.1`` (``QxKamvio.dll``
on Windows) from ``$KAMVIO_LIB``, beside the installed package, from the
build tree, or through the system's loader::

    from qxkamvio import Camera

    with Camera("/tmp/cam.sock") as camera:
        for path in camera.files():
            print(path, camera.info(path).size)

Strings reach the library only in fresh buffers made for each call (the
library rewrites them in place), names are checked against the camera's
field widths first, and failures raise :class:`CameraError` with the
camera's code. :mod:`qxkamvio.testing` serves a folder from a virtual camera.
"""
from __future__ import annotations

from ._library import library
from .camera import Camera, CameraError, Counts, FileInfo, Thumbnail
from .codes import ResultCode

__version__ = "1.0.0"
__all__ = ["Camera", "CameraError", "Counts", "FileInfo", "Thumbnail", "ResultCode", "library"]
