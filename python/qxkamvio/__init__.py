# SPDX-License-Identifier: MIT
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
camera's code, or one of its subclasses for a cause a program may want to
catch (:mod:`qxkamvio.errors`). Listings carry the camera's own count and
warn when the library could not list it all. The library's trace lines can
go to :mod:`logging` (:mod:`qxkamvio.trace`). :mod:`qxkamvio.testing`
serves a folder from a virtual camera. :func:`import_card` imports the card
as ``kamvio get --all`` does, ledger and all.
"""
from __future__ import annotations

from ._library import library
from .camera import Camera, Counts, Entry, FileInfo, Listing, Thumbnail
from .codes import ResultCode
from .errors import (CameraBusy, CameraError, CameraUnreachable, CardFull, DeviceAccessDenied, IncompleteListing,
                     IncompleteListingWarning, NoSuchDevice, NoSuchFile, NoSuchFolder, RuntimeFolderRefused)
from .importer import ImportResult, import_card
from .trace import disable_trace_logging, enable_trace_logging, flush_trace

__version__ = "1.0.0"
__all__ = ["Camera", "Counts", "Entry", "FileInfo", "Listing", "Thumbnail", "ResultCode", "library",
           "CameraError", "CameraBusy", "CameraUnreachable", "CardFull", "DeviceAccessDenied", "IncompleteListing",
           "IncompleteListingWarning", "NoSuchDevice", "NoSuchFile", "NoSuchFolder", "RuntimeFolderRefused",
           "enable_trace_logging", "disable_trace_logging", "flush_trace", "ImportResult", "import_card"]
