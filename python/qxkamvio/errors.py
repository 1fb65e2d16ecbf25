# SPDX-License-Identifier: MIT
"""The exceptions of the package, one family under :class:`CameraError`.

Catch :class:`CameraError` for every failure of the camera, or a subclass
for one cause. Several also derive from the built-in exception a Python
programmer would reach for first, so ``except FileNotFoundError`` catches a
file missing on the camera and ``except ConnectionError`` a camera that
cannot be reached::

    CameraError
    ├── NoSuchFile           (also FileNotFoundError)  camera code no-such-file
    ├── NoSuchFolder         (also FileNotFoundError)  camera code no-such-folder
    ├── CardFull                                       camera code card-full
    ├── CameraBusy                                     device held by another program
    ├── RuntimeFolderRefused                           the library's lock folder is unusable
    ├── IncompleteListing                              a listing the library had to cut (strict=True)
    └── CameraUnreachable    (also ConnectionError)    open failed, or the camera did not answer
        ├── NoSuchDevice     (also FileNotFoundError)  the device path does not exist
        └── DeviceAccessDenied (also PermissionError)  no permission for the device path

Every error keeps ``code`` (the camera's result code, or ``None``), ``name``
(the code's short name, or for a failure without a code the cause's short
name, the same the ``kamvio`` tool prints with ``--json``), ``meaning`` and
``fix`` (what to do; may be empty).

Exports: :class:`CameraError` and its subclasses :class:`NoSuchFile`,
:class:`NoSuchFolder`, :class:`CardFull`, :class:`CameraBusy`,
:class:`RuntimeFolderRefused`, :class:`IncompleteListing`,
:class:`CameraUnreachable`, :class:`NoSuchDevice`,
:class:`DeviceAccessDenied`; :class:`IncompleteListingWarning`;
:func:`error_for`.
"""
from __future__ import annotations

import os
import sys
import warnings
from typing import Dict, List, Optional, Type

from . import codes

__all__ = ["CameraError", "NoSuchFile", "NoSuchFolder", "CardFull", "CameraBusy", "RuntimeFolderRefused",
           "IncompleteListing", "CameraUnreachable", "NoSuchDevice", "DeviceAccessDenied",
           "IncompleteListingWarning", "error_for"]


class CameraError(Exception):
    """A call the camera did not carry out.

    ``code`` is the camera's result code for this failure (unsigned, e.g.
    0x2009), or ``None`` when the camera gave none (it did not answer, or
    the camera could not be opened). ``name`` is the code's short name from
    the shared table (``"no-such-file"``); without a code, the short name of
    the cause when one is known (``"no-such-path"``, ``"no-answer"``), else
    ``None``. ``meaning`` is the code's or cause's explanation, ``fix`` what
    to do about it (``""`` when there is nothing to suggest).
    """

    def __init__(self, message: str, code: Optional[int] = None, *, name: Optional[str] = None,
                 meaning: Optional[str] = None, fix: str = "") -> None:
        self.code: Optional[int] = codes.normalise(code) if code is not None else None
        self.name: Optional[str] = name
        self.meaning: Optional[str] = meaning
        self.fix = fix
        if self.code is not None:
            row = codes.lookup(self.code)
            self.name, self.meaning = row.name, row.meaning
            message = "%s: %s (%s, camera code 0x%04X)" % (message, row.meaning, row.name, self.code)
        if fix:
            message = "%s; %s" % (message, fix)
        self.message = message
        # One argument only: the built-in OSError bases read two as (errno, text).
        super().__init__(message)

    def __str__(self) -> str:
        return self.message


class NoSuchFile(CameraError, FileNotFoundError):
    """The camera has no such file (camera code ``no-such-file``)."""


class NoSuchFolder(CameraError, FileNotFoundError):
    """The camera has no such folder (camera code ``no-such-folder``)."""


class CardFull(CameraError):
    """The camera's card is full (camera code ``card-full``)."""


class CameraBusy(CameraError):
    """The device is held by another program (``device-busy``,
    ``camera-busy``)."""


class RuntimeFolderRefused(CameraError):
    """The library's runtime folder, where it keeps the camera lock and the
    shared device path, cannot be used (``runtime-dir-refused``)."""


class CameraUnreachable(CameraError, ConnectionError):
    """The camera could not be opened at the device path, or it stopped
    answering (``name`` says which: ``nobody-listening``, ``not-a-camera``,
    ``no-answer``, ...)."""


class NoSuchDevice(CameraUnreachable, FileNotFoundError):
    """Nothing exists at the device path (``no-such-path``)."""


class DeviceAccessDenied(CameraUnreachable, PermissionError):
    """This user may not open the device path (``permission-denied``)."""


class IncompleteListing(CameraError):
    """A listing the library could not return whole, raised instead of
    :class:`IncompleteListingWarning` when asked for with ``strict=True``.
    ``listing`` is what could be listed; its ``total`` is the camera's
    count."""

    def __init__(self, message: str, listing: "List[str]") -> None:
        super().__init__(message, name="listing-truncated")
        self.listing = listing


class IncompleteListingWarning(UserWarning):
    """A listing holds fewer entries than the camera counts: the library's
    reply areas hold at most 4,437 files of the whole card and 255 entries of
    one folder. Turn it into an error with
    ``warnings.simplefilter("error", IncompleteListingWarning)``, or pass
    ``strict=True`` to get :class:`IncompleteListing`."""


# Camera result codes that have a class of their own.
_BY_CODE: Dict[int, Type[CameraError]] = {
    0x2009: NoSuchFile,
    0x200B: NoSuchFolder,
    0x2015: CardFull,
}

# Causes without a camera code (the names kamvio's diagnosis uses too).
_BY_CAUSE: Dict[str, Type[CameraError]] = {
    "no-such-path": NoSuchDevice,
    "permission-denied": DeviceAccessDenied,
    "runtime-dir-refused": RuntimeFolderRefused,
    "device-busy": CameraBusy,
    "camera-busy": CameraBusy,
}


_PACKAGE = os.path.dirname(os.path.abspath(__file__))


def warn_at_caller(message: str, category: Type[Warning]) -> None:
    """Warns with the line of the first caller outside this package, however
    deep inside it the warning arose (a generator, a method calling another)."""
    frame = sys._getframe(1)
    level = 2
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == _PACKAGE:
        frame = frame.f_back
        level += 1
    warnings.warn(message, category, stacklevel=level)


def error_for(message: str, code: Optional[int] = None, *, name: Optional[str] = None,
              meaning: Optional[str] = None, fix: str = "",
              default: Type[CameraError] = CameraError) -> CameraError:
    """The error of the most specific class for a camera code, or without a
    code for the cause named ``name``; ``default`` otherwise."""
    if code is not None:
        cls = _BY_CODE.get(codes.normalise(code), default)
        return cls(message, code, fix=fix)
    cls = _BY_CAUSE.get(name or "", default)
    return cls(message, name=name, meaning=meaning, fix=fix)
