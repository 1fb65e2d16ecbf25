# SPDX-License-Identifier: MIT
"""qxkamvio.Camera against the virtual camera: each call's result and its
error, a download byte for byte, a thumbnail's pixels, uploads that keep the
user's files, and arguments the library would rewrite left as they were."""
import ctypes
import io
import os
import signal
import stat
import struct
import subprocess
import sys
import time
import zlib
from pathlib import PurePosixPath

import pytest

from conftest import COLOUR, PICTURE
from qxkamvio import Camera, CameraError, CameraUnreachable, CardFull, NoSuchFile, NoSuchFolder, library
from qxkamvio.testing import virtual_camera


def test_lists_tags_and_counts(camera, card):
    shot = camera.capture()
    assert shot == "DCIM/100KAMVI/IMG_0002.JPG"
    assert camera.files() == [PICTURE, shot]
    assert camera.folder("DCIM") == ["DCIM/100KAMVI"]
    assert camera.folder("") == ["DCIM"]
    info = camera.info(shot)
    assert (info.path, info.width, info.height, info.picture_number) == (shot, 640, 480, 2)
    assert info.size == (card / shot).stat().st_size
    assert info.captured is not None and info.captured.year >= 2000
    assert camera.counts().taken == 2


@pytest.mark.parametrize("spelling", ["DCIM/100KAMVI", "\\DCIM\\100KAMVI\\", b"DCIM/100KAMVI/"])
def test_folder_accepts_either_separator(camera, spelling):
    assert camera.folder(spelling) == [PICTURE]


def test_download_is_byte_for_byte_and_never_replaces_a_file(camera, card, tmp_path):
    shot = camera.capture()
    expected = (card / shot).read_bytes()
    assert len(expected) > 2 * camera.property("mhbs"), "the download should take several blocks"
    seen = []
    assert camera.download(shot, progress=seen.append) == expected
    assert len(seen) >= 3 and seen == sorted(seen) and seen[-1] == 100

    out = tmp_path / "out"
    out.mkdir()
    assert camera.download(shot, to=out) == out / "IMG_0002.JPG"
    assert (out / "IMG_0002.JPG").read_bytes() == expected
    (out / "keep.jpg").write_bytes(b"mine")
    with pytest.raises(FileExistsError):
        camera.download(shot, to=out / "keep.jpg")
    assert (out / "keep.jpg").read_bytes() == b"mine"
    camera.download(shot, to=out / "keep.jpg", overwrite=True)
    assert (out / "keep.jpg").read_bytes() == expected
    assert sorted(p.name for p in out.iterdir()) == ["IMG_0002.JPG", "keep.jpg"]

    stream = io.BytesIO(b"head:")
    stream.seek(0, io.SEEK_END)
    assert camera.download(shot, to=stream) is stream
    assert stream.getvalue() == b"head:" + expected


def test_a_failed_download_writes_nothing(card, tmp_path):
    # Every block of the file download carries a camera code.
    stream = io.BytesIO()
    with virtual_camera(card, faults=["result:cmd=0x42,code=0x2014,every"]) as device, \
            Camera(device) as camera:
        with pytest.raises(CameraError) as failure:
            camera.download(PICTURE, to=tmp_path / "x.jpg")
        with pytest.raises(CameraError):
            camera.download(PICTURE, to=stream)
    assert failure.value.code == 0x2014 and failure.value.name == "storage-error"
    assert list(tmp_path.iterdir()) == [card]
    assert stream.getvalue() == b""


@pytest.mark.parametrize("size, width", [((54, 40), 56), ((80, 60), 80), ((320, 240), 320)])
def test_thumbnail_pixels_are_rgb(card, size, width):
    with virtual_camera(card, thumbnail_size=size) as device, Camera(device) as camera:
        thumb = camera.thumbnail(PICTURE)
    assert (thumb.width, thumb.height, len(thumb.rgb)) == (width, size[1], width * size[1] * 3)
    for y in range(thumb.height):
        for x in range(thumb.width):
            if x >= size[0]:
                assert thumb.pixel(x, y) == (255, 255, 255)
            else:
                # JPEG and the camera's 4:2:2 round trip move a solid colour a little.
                assert all(abs(got - want) <= 4 for got, want in zip(thumb.pixel(x, y), COLOUR)), (x, y)


def test_thumbnail_png_holds_the_pixels(camera, tmp_path):
    thumb = camera.thumbnail(PICTURE)
    assert repr(thumb) == "Thumbnail(width=56, height=40)"
    path = thumb.save_png(tmp_path / "t.png")
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    assert (width, height, depth, colour) == (thumb.width, thumb.height, 8, 2)
    idat = data.index(b"IDAT")
    length = struct.unpack(">I", data[idat - 4:idat])[0]
    raw = zlib.decompress(data[idat + 4:idat + 4 + length])
    stride = 3 * width + 1
    assert b"".join(raw[r * stride + 1:(r + 1) * stride] for r in range(height)) == thumb.rgb
    with pytest.raises(FileExistsError):
        thumb.save_png(path)


def test_upload_keeps_camera_files_unless_asked_and_erase_reports(camera, card, tmp_path):
    local = tmp_path / "notes.txt"
    local.write_bytes(bytes(range(256)) * 40)
    seen = []
    assert camera.upload(local, "DCIM/100KAMVI", progress=seen.append) == "DCIM/100KAMVI/NOTES.TXT"
    assert seen[-1] == 100
    assert (card / "DCIM/100KAMVI/NOTES.TXT").read_bytes() == local.read_bytes()

    other = tmp_path / "other.txt"
    other.write_bytes(b"other")
    with pytest.raises(FileExistsError):
        camera.upload(other, "DCIM/100KAMVI", name="notes.txt")
    assert (card / "DCIM/100KAMVI/NOTES.TXT").read_bytes() == local.read_bytes()
    camera.upload(other, "DCIM/100KAMVI", name="notes.txt", overwrite=True)
    assert (card / "DCIM/100KAMVI/NOTES.TXT").read_bytes() == b"other"
    info = camera.info("DCIM/100KAMVI/NOTES.TXT")
    assert (info.size, info.width, info.picture_number) == (5, None, None)

    camera.erase("DCIM\\100KAMVI\\NOTES.TXT")
    assert not (card / "DCIM/100KAMVI/NOTES.TXT").exists()


def test_properties(camera):
    assert camera.property("scpn", text=True) == "KAMVIO VIRTUAL CAMERA"
    camera.set_property("ownr", "Ada")
    assert camera.property("ownr", text=True) == "Ada"
    camera.set_property("iqlt", 70)
    assert camera.property("iqlt") == 70
    assert camera.connected()


# Each call's failure, as the camera reports it. Run twice: the second time
# the library's last code does not change, and the code must still come.
FAILURES = [
    ("folder", lambda c: c.folder("NOPE/DEEPER"), 0x200B),
    ("info", lambda c: c.info("DCIM/NONE.JPG"), 0x2009),
    ("size", lambda c: c.size("DCIM/NONE.JPG"), 0x2009),
    ("download", lambda c: c.download("DCIM/NONE.JPG"), 0x2009),
    ("thumbnail", lambda c: c.thumbnail("DCIM/NONE.JPG"), 0x2009),
    ("upload", lambda c: c.upload(__file__, "NOPE"), 0x200B),
    ("erase", lambda c: c.erase("DCIM/NONE.JPG"), 0x2009),
    ("property", lambda c: c.property("zzzz"), 0x200C),
    ("set_property", lambda c: c.set_property("btlv", 1), 0x200D),
    ("set_property form", lambda c: c.set_property("iqlt", "x"), 0x200E),
]


@pytest.mark.parametrize("name, call, code", [f for f in FAILURES if f[2] is not None], ids=lambda v: str(v))
def test_camera_failures_carry_their_code(camera, name, call, code):
    cls = {0x2009: NoSuchFile, 0x200B: NoSuchFolder}.get(code, CameraError)
    for _ in range(2):
        with pytest.raises(cls) as failure:
            call(camera)
        assert failure.value.code == code, str(failure.value)
        assert failure.value.name and failure.value.name in str(failure.value)
        assert "date" not in str(failure.value)
    if cls is not CameraError:
        assert isinstance(failure.value, FileNotFoundError)


@pytest.mark.parametrize("fault, call, code", [
    ("result:cmd=0x30,code=0x2015", Camera.capture, 0x2015),
    ("result:cmd=0x47,code=0x2015,every", lambda c: c.upload(__file__, "DCIM/100KAMVI"), 0x2015),
    # Listings and counts report nothing on failure: a lost link must not
    # read as an empty card or as zero counts.
    ("drop:cmd=0x44,after=0", Camera.counts, None),
    ("drop:cmd=0x40,after=0", Camera.files, None),
])
def test_failures_under_faults(card, fault, call, code):
    with virtual_camera(card, faults=[fault]) as device, Camera(device) as camera:
        with pytest.raises(CameraError) as failure:
            call(camera)
    assert failure.value.code == code
    assert isinstance(failure.value, CardFull) == (code == 0x2015)
    # A lost link is a connection error, with the cause named.
    if code is None:
        assert isinstance(failure.value, (CameraUnreachable, ConnectionError)) and failure.value.name == "no-answer"


class _Recorder:
    """Stands in for the library and records every export looked up."""

    def __init__(self, lib):
        self.lib, self.calls = lib, []

    def __getattr__(self, name):
        self.calls.append(name)
        return getattr(self.lib, name)


@pytest.mark.parametrize("call", [
    lambda c: c.download("DCIM/ABCDEFGHIJKL.JPG"),  # name of 16
    lambda c: c.folder("A" * 32),
    lambda c: c.info("DCIM/../X.JPG"),
    lambda c: c.erase("DCIM/A\tB.JPG"),
    lambda c: c.erase("DCIM/A\x00B.JPG"),
    lambda c: c.size("DCIM/"),
    lambda c: c.thumbnail("DCIM/\u00e9.JPG"),
    lambda c: c.property("mhbsx"),
    lambda c: c.set_property("ownr", "x" * 33),
    lambda c: c.set_property("iqlt", -1),
    lambda c: c.upload(__file__, "DCIM", name="X" * 16),
])
def test_bad_arguments_are_refused_before_the_library_is_called(camera, call):
    recorder = _Recorder(camera._lib)
    camera._lib = recorder
    try:
        with pytest.raises(ValueError):
            call(camera)
    finally:
        camera._lib = recorder.lib
    assert recorder.calls == []


def test_empty_upload_is_refused(camera, tmp_path):
    (tmp_path / "empty").write_bytes(b"")
    with pytest.raises(ValueError, match="empty"):
        camera.upload(tmp_path / "empty", "DCIM")


def test_strings_given_are_never_rewritten(camera, card, tmp_path):
    # The exports rewrite their path arguments (slashes, upper case). A bytes
    # object reaching them would change for the whole interpreter.
    folder = b"dcim\\100kamvi"
    path = b"dcim\\100kamvi\\img_0001.jpg"
    name = b"new.txt"
    copies = [bytes(bytearray(v)) for v in (folder, path, name)]
    local = tmp_path / "new.txt"
    local.write_bytes(b"data")
    assert camera.size(path) == (card / PICTURE).stat().st_size
    camera.thumbnail(path)
    camera.download(path)
    camera.info(path)
    camera.folder(folder)
    assert camera.upload(local, folder, name=name) == "DCIM/100KAMVI/NEW.TXT"
    camera.erase(folder + b"\\" + name)
    assert [folder, path, name] == copies

    # The prototypes refuse bytes outright, for anyone using the library directly.
    size = ctypes.c_int()
    with pytest.raises(ctypes.ArgumentError):
        library().KamvioGetFileSize(b"dcim", b"x", ctypes.byref(size))
    assert b"x" == bytes([0x78])


def test_progress_callback_may_use_the_camera_and_its_error_comes_after(camera):
    nested = []
    camera.download(PICTURE, progress=lambda p: nested.append(camera.property("mhbs")))
    assert nested and nested[0] == 4096

    calls = []

    def stop(percent):
        calls.append(percent)
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        camera.download(PICTURE, progress=stop)
    assert len(calls) == 1
    assert camera.files() == [PICTURE]


def test_a_downloaded_file_is_as_kamvio_get_writes_it(camera, card, tmp_path):
    # The user's umask for its mode (the temporary file was 0600) and the
    # capture time (the card file's time, for a JPEG without EXIF) as mtime.
    os.utime(card / PICTURE, (1714564800, 1714564800))
    previous = os.umask(0o027)
    try:
        saved = camera.download(PurePosixPath(PICTURE), tmp_path)
    finally:
        os.umask(previous)
    assert stat.S_IMODE(saved.stat().st_mode) == 0o640
    assert saved.stat().st_mtime == 1714564800
    assert saved.read_bytes() == (card / PICTURE).read_bytes()


def test_camera_paths_may_be_pure_posix_paths_and_the_camera_iterates_its_card(camera, card):
    assert camera.size(PurePosixPath(PICTURE)) == (card / PICTURE).stat().st_size
    assert camera.folder(PurePosixPath("DCIM/100KAMVI")) == [PICTURE]
    assert list(camera) == [PICTURE]


CTRL_C_CHILD = r"""
import sys, time
from qxkamvio import Camera
start = time.monotonic()
try:
    with Camera(sys.argv[1]) as camera:
        print("started", flush=True)
        camera.download("DCIM/100KAMVI/CLIP.MOV", sys.argv[2])
except KeyboardInterrupt:
    print("interrupted after %.1f s" % (time.monotonic() - start), flush=True)
# The next camera waits for the transfer left running, then works.
with Camera(sys.argv[1]) as camera:
    print("size", camera.size("DCIM/100KAMVI/CLIP.MOV"), flush=True)
"""


def test_ctrl_c_ends_a_download_within_a_block_and_writes_nothing(card, tmp_path):
    # 200 blocks of 30 ms: 6 s for the whole file.
    (card / "DCIM/100KAMVI/CLIP.MOV").write_bytes(os.urandom(200 * 4000))
    with virtual_camera(card, mhbs=4096, faults=["delay:cmd=0x42,ms=30,every"]) as device:
        child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, device, str(tmp_path / "clip.mov")],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "started\n"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        said = child.stdout.readline()
        out, err = child.communicate(timeout=60)
    assert said.startswith("interrupted after ") and float(said.split()[2]) < 3.0, said + err
    assert "size 800000" in out, out + err
    assert not (tmp_path / "clip.mov").exists() and list(tmp_path.glob("*.part")) == []
