# SPDX-License-Identifier: MIT
"""Finding and loading the QxKamvio shared library, and the exports' prototypes.

Every export that takes a camera path rewrites the caller's string in place
(backslashes to slashes, some of them also to upper case). A Python ``bytes``
object handed to ctypes as ``char *`` would be rewritten too, changing that
object everywhere in the interpreter. So every string argument is declared
with :class:`_FreshBuffer`, which accepts only a ctypes character array:
a ``bytes`` or ``str`` argument is refused before the call, and callers make
a new buffer for each call with :func:`writable`.

Exports (to the package only): :data:`library`, :func:`writable`, the
camera's field widths and the ctypes callback type.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path
from typing import Any, List, Optional

# Room in the camera's wire fields, less their NUL.
MAX_FOLDER = 31
MAX_NAME = 15
PROPERTY_NAME = 4
MAX_PROPERTY_BLOCK = 32

ProgressCallback = ctypes.CFUNCTYPE(None, ctypes.c_int)

if sys.platform == "win32":
    _LIBRARY_NAME = "QxKamvio.dll"
else:
    _LIBRARY_NAME = "libQxKamvio.so.1"


class _FreshBuffer:
    """ctypes argument type for the exports' ``char *`` arguments.

    Accepts a ``ctypes`` array of ``c_char`` (from :func:`writable`) and
    nothing else, so an immutable Python object can never reach an export
    that writes to it.
    """

    @classmethod
    def from_param(cls, obj: Any) -> Any:
        if obj is None:  # NULL, where an export allows it
            return None
        if isinstance(obj, ctypes.Array) and getattr(obj, "_type_", None) is ctypes.c_char:
            return obj
        raise TypeError("QxKamvio rewrites its string arguments: pass a buffer from writable(), "
                        "not %s" % type(obj).__name__)


def writable(text: bytes, room: int = 0) -> "ctypes.Array[ctypes.c_char]":
    """A new, NUL-terminated, writable copy of ``text`` for one call."""
    return ctypes.create_string_buffer(text, max(room, len(text) + 1))


def _candidates() -> List[str]:
    """Where the library is looked for, in order."""
    found: List[str] = []
    explicit = os.environ.get("KAMVIO_LIB")
    if explicit:
        return [explicit]
    here = Path(__file__).resolve().parent
    try:
        from . import _paths  # written by CMake into the build tree and the installed package
        base = here.joinpath(*([".."] * _paths.PREFIX_LEVELS)) if _paths.PREFIX_LEVELS else Path("/")
        found.append(str((base / _paths.LIBRARY_DIR / _LIBRARY_NAME).resolve()))
    except ImportError:
        pass
    # A source checkout: python/qxkamvio beside the default build folder.
    found.append(str(here.parent.parent / "build" / _LIBRARY_NAME))
    # Installed system-wide: the loader's own search.
    found.append(ctypes.util.find_library("QxKamvio") or _LIBRARY_NAME)
    return found


def _declare(lib: ctypes.CDLL) -> None:
    c_int, c_void_p = ctypes.c_int, ctypes.c_void_p
    p_int = ctypes.POINTER(ctypes.c_int)
    p_short = ctypes.POINTER(ctypes.c_short)
    p_uint = ctypes.POINTER(ctypes.c_uint)
    text = _FreshBuffer
    table = {
        "KamvioInitialize": (c_int, [text]),
        "KamvioExit": (None, []),
        "KamvioFlushBuffers": (c_int, []),
        "KamvioIsKamvioConnected": (c_int, []),
        "KamvioGetLastError": (c_int, []),
        "KamvioGetImageList": (None, [p_int, text, c_int]),
        "KamvioGetFileList": (None, [text, p_int, text, c_int]),
        "KamvioGetImageInfo": (c_int, [text, text, p_int, p_int, p_int, p_int, p_int]),
        "KamvioGetFileTimestamp": (c_int, [text, text] + [p_short] * 7),
        "KamvioGetImage": (c_int, [c_int, text, text, c_void_p, p_int, p_int, p_int, ProgressCallback]),
        "KamvioGetThumbnailInfo": (c_int, [text, text, p_int, p_int]),
        "KamvioGetFileSize": (c_int, [text, text, p_int]),
        "KamvioStoreFile": (c_int, [text, text, c_void_p, c_int, ProgressCallback]),
        "KamvioEraseFile": (c_int, [text, text]),
        "KamvioGetProperty": (c_int, [text, c_int, c_void_p]),
        "KamvioSetProperty": (c_int, [text, c_int, c_void_p, c_int]),
        "KamvioPicturesTaken": (c_int, [p_uint, p_uint]),
        "KamvioTakePictureSeq": (c_int, []),
        "KamvioPassThrough": (c_int, []),
        "KamvioTest": (c_int, []),
    }
    for name, (restype, argtypes) in table.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


_lib: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded library, loaded on first use.

    Looked for at ``$KAMVIO_LIB`` when that is set (and only there), else
    beside the installed package or in the build tree, else by the system's
    loader. Raises :class:`OSError` naming every place tried.
    """
    global _lib
    if _lib is not None:
        return _lib
    tried = []
    for candidate in _candidates():
        if os.sep in candidate and not os.path.exists(candidate):
            tried.append(candidate + " (absent)")
            continue
        try:
            # cdecl on every host, also 32-bit Windows: CDLL, never WinDLL.
            lib = ctypes.CDLL(candidate)
        except OSError as error:
            tried.append("%s (%s)" % (candidate, error))
            continue
        _declare(lib)
        _lib = lib
        return lib
    raise OSError("cannot load the QxKamvio library; tried: " + "; ".join(tried)
                  + ". Set KAMVIO_LIB to the library's path.")
