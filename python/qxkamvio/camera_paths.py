# SPDX-License-Identifier: MIT
"""Camera paths as the library takes them: printable ASCII, either separator
typed, checked against the camera's field widths before any call; and the
strings of a listing buffer.

Exports: :func:`ascii_text`, :func:`components`, :func:`folder`,
:func:`name`, :func:`file` (a file's path split into folder and name),
:func:`joined` and :func:`listing`.
"""
from __future__ import annotations

import ctypes
import os
from typing import List, Tuple, Union

from ._library import MAX_FOLDER, MAX_NAME

__all__ = ["ascii_text", "components", "folder", "name", "file", "joined", "listing"]


def ascii_text(text: Union[str, bytes, "os.PathLike[str]"], what: str) -> str:
    # PurePosixPath("DCIM/100KAMVI") and the like: their text.
    if isinstance(text, os.PathLike):
        text = os.fspath(text)
    if isinstance(text, bytes):
        try:
            text = text.decode("ascii")
        except UnicodeDecodeError:
            raise ValueError("%s %r: camera paths hold printable ASCII only" % (what, text)) from None
    if not isinstance(text, str):
        raise TypeError("%s must be str, not %s" % (what, type(text).__name__))
    if any(not (0x20 <= ord(c) < 0x7F) for c in text):
        raise ValueError("%s %r: camera paths hold printable ASCII only" % (what, text))
    return text


def components(text: str, what: str) -> List[str]:
    """A camera path's components, either separator, one leading and one
    trailing separator allowed; empty, "." and ".." components refused."""
    s = text.replace("\\", "/")
    if s.startswith("/"):
        s = s[1:]
    if s.endswith("/"):
        s = s[:-1]
    if not s:
        return []
    parts = s.split("/")
    for part in parts:
        if part in ("", ".", ".."):
            raise ValueError("%s %r has an empty, '.' or '..' component" % (what, text))
    return parts


def folder(path: Union[str, bytes]) -> str:
    """A folder as typed ("DCIM/100KAMVI", "" for the card root), in the
    form sent: forward slashes, no separator at either end."""
    text = ascii_text(path, "folder")
    checked = "/".join(components(text, "folder"))
    if len(checked) > MAX_FOLDER:
        raise ValueError("folder %r is longer than %d characters" % (text, MAX_FOLDER))
    return checked


def name(name: Union[str, bytes]) -> str:
    text = ascii_text(name, "file name")
    if not text or "/" in text or "\\" in text or text in (".", ".."):
        raise ValueError("file name %r must be 1 to %d characters without a separator" % (text, MAX_NAME))
    if len(text) > MAX_NAME:
        raise ValueError("file name %r is longer than %d characters" % (text, MAX_NAME))
    return text


def file(path: Union[str, bytes]) -> Tuple[str, str]:
    """A file's camera path split into (folder, name), both checked."""
    text = ascii_text(path, "camera path")
    parts = components(text, "camera path")
    if not parts or text.endswith(("/", "\\")):
        raise ValueError("camera path %r names no file" % text)
    return folder("/".join(parts[:-1])), name(parts[-1])


def joined(folder: str, name: str) -> str:
    return folder + "/" + name if folder else name


def listing(buffer: "ctypes.Array[ctypes.c_char]", count: int) -> List[str]:
    """The strings of a listing buffer, forward slashes: at most ``count``,
    ending where the library stopped writing (the buffer starts zeroed)."""
    raw = buffer.raw
    out: List[str] = []
    offset = 0
    for _ in range(max(count, 0)):
        end = raw.find(b"\x00", offset)
        if end <= offset:  # an empty string, or no NUL: nothing more was written
            break
        out.append(raw[offset:end].decode("latin-1").replace("\\", "/"))
        offset = end + 1
    return out
