# SPDX-License-Identifier: MIT
"""A small PNG writer, for thumbnails: 8-bit RGB, one IDAT chunk, zlib from
the standard library, so the package needs nothing beyond Python.

Exports: :func:`encode_png`.
"""
from __future__ import annotations

import struct
import zlib

__all__ = ["encode_png"]


def encode_png(width: int, height: int, rgb: bytes) -> bytes:
    """PNG file bytes of ``width`` x ``height`` RGB pixels, 3 bytes each, row
    after row."""
    stride = 3 * width
    raw = b"".join(b"\x00" + rgb[row * stride:(row + 1) * stride] for row in range(height))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))
