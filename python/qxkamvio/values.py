# SPDX-License-Identifier: MIT
"""The values a :class:`~qxkamvio.Camera` returns.

Exports: :class:`FileInfo` (a file's tags), :class:`Counts` (the picture
counts), :class:`Entry` (one entry of a folder listing, a ``str``),
:class:`Listing` (a list with the camera's own count) and
:class:`Thumbnail` (RGB pixels, as PNG bytes or a file).
"""
from __future__ import annotations

import datetime as _dt
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable, List, Optional, Tuple, Union

from .files import write_atomically
from .png import encode_png

__all__ = ["FileInfo", "Counts", "Entry", "Listing", "Thumbnail"]

PathLike = Union[str, "os.PathLike[str]"]


@dataclass(frozen=True)
class FileInfo:
    """A file's tags. ``width``, ``height`` and ``picture_number`` are
    ``None`` for a file that is not a picture; ``captured`` is ``None``
    when the camera's date or time is not a valid one."""

    path: str
    size: int
    width: Optional[int]
    height: Optional[int]
    picture_number: Optional[int]
    captured: Optional[_dt.datetime]


@dataclass(frozen=True)
class Counts:
    """The camera's picture counts."""

    taken: int
    remaining: int


class Entry(str):
    """One entry of a folder listing: its camera path, as a ``str`` (so code
    that treats entries as strings keeps working), with ``is_folder`` telling
    a subfolder from a file and ``name`` its last component."""

    is_folder: bool

    def __new__(cls, path: str, is_folder: bool) -> "Entry":
        entry = super().__new__(cls, path)
        entry.is_folder = is_folder
        return entry

    @property
    def name(self) -> str:
        return self.rsplit("/", 1)[-1]

    def __reduce__(self) -> Any:
        return (Entry, (str(self), self.is_folder))


class Listing(List[Any]):
    """A listing: a list of camera paths, with the camera's own count.

    ``total`` is how many entries the camera counts; ``truncated`` is true
    when the list holds fewer, because the library's reply areas hold at
    most 4,437 files of the card and 255 entries of one folder.
    """

    def __init__(self, items: Iterable[Any] = (), total: Optional[int] = None) -> None:
        super().__init__(items)
        self.total: int = len(self) if total is None else total

    @property
    def truncated(self) -> bool:
        return len(self) < self.total

    @property
    def missing(self) -> int:
        """How many entries the camera counts that the list does not hold."""
        return max(self.total - len(self), 0)


@dataclass(frozen=True)
class Thumbnail:
    """A thumbnail as red-green-blue pixels, 3 bytes each, row after row.

    A thumbnail the camera keeps 54 pixels wide arrives 56 wide, its last
    two columns white.
    """

    width: int
    height: int
    rgb: bytes = field(repr=False)

    def pixel(self, x: int, y: int) -> Tuple[int, int, int]:
        """The (red, green, blue) of pixel x of row y."""
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError("pixel (%d, %d) outside %dx%d" % (x, y, self.width, self.height))
        at = 3 * (y * self.width + x)
        return self.rgb[at], self.rgb[at + 1], self.rgb[at + 2]

    def png(self) -> bytes:
        """The thumbnail as PNG file bytes (8-bit RGB)."""
        return encode_png(self.width, self.height, self.rgb)

    def save_png(self, path: PathLike, overwrite: bool = False) -> Path:
        """Writes the thumbnail as a PNG file (whole or not at all)."""
        return write_atomically(Path(path), self.png(), overwrite)

    def to_pil(self) -> Any:
        """The thumbnail as a Pillow ``Image`` (needs Pillow)."""
        try:
            from PIL import Image
        except ImportError as error:
            raise ImportError("Thumbnail.to_pil() needs Pillow (Debian: python3-pil)") from error
        return Image.frombytes("RGB", (self.width, self.height), self.rgb)
