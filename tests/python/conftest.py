# SPDX-License-Identifier: MIT
"""Fixtures of the qxkamvio tests: a private runtime folder for the library's
camera lock and shared path (set before the library loads, so parallel test
programs never meet), a card holding one solid-colour picture, and a virtual
camera serving it."""
import ctypes
import os
import shutil
import tempfile
from pathlib import Path

import pytest

_RUNTIME = tempfile.mkdtemp(prefix="kamvio-py-runtime-")
os.environ["KAMVIO_RUNTIME_DIR"] = _RUNTIME
os.environ.pop("KAMVIO_TRACE", None)

from qxkamvio import Camera  # noqa: E402
from qxkamvio.testing import virtual_camera  # noqa: E402

PICTURE = "DCIM/100KAMVI/IMG_0001.JPG"
COLOUR = (200, 100, 50)


def pytest_unconfigure(config):
    shutil.rmtree(_RUNTIME, ignore_errors=True)


def solid_jpeg(width, height, rgb):
    """A JPEG of one colour, encoded by libturbojpeg (which the virtual
    camera uses too), so the thumbnail's pixels are known."""
    tj = ctypes.CDLL("libturbojpeg.so.0")
    tj.tjInitCompress.restype = ctypes.c_void_p
    tj.tjCompress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                               ctypes.c_int, ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte)),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.c_int, ctypes.c_int, ctypes.c_int]
    tj.tjFree.argtypes = [ctypes.c_void_p]
    tj.tjDestroy.argtypes = [ctypes.c_void_p]
    handle = tj.tjInitCompress()
    out = ctypes.POINTER(ctypes.c_ubyte)()
    size = ctypes.c_ulong(0)
    pixels = bytes(rgb) * (width * height)
    # pixel format TJPF_RGB 0, subsampling TJSAMP_444 0, quality 95
    assert tj.tjCompress2(handle, pixels, width, 0, height, 0, ctypes.byref(out), ctypes.byref(size), 0, 95, 0) == 0
    data = ctypes.string_at(out, size.value)
    tj.tjFree(out)
    tj.tjDestroy(handle)
    return data


@pytest.fixture
def card(tmp_path):
    """A card with DCIM/100KAMVI/IMG_0001.JPG, 64x48 pixels of COLOUR."""
    root = tmp_path / "card"
    (root / "DCIM" / "100KAMVI").mkdir(parents=True)
    (root / PICTURE).write_bytes(solid_jpeg(64, 48, COLOUR))
    return root


@pytest.fixture
def device(card):
    with virtual_camera(card) as path:
        yield path


@pytest.fixture
def camera(device):
    with Camera(device) as cam:
        yield cam


@pytest.fixture
def source_dir():
    return Path(os.environ.get("KAMVIO_SOURCE_DIR", Path(__file__).resolve().parents[2]))
