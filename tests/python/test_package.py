# SPDX-License-Identifier: MIT
"""The package around the camera: the shipped result code table, the one
session per process, the errors of opening and using a closed camera, the
read bound and the trace lines in logging."""
import gc
import logging
import os
import time
from pathlib import Path

import pytest

import qxkamvio
from qxkamvio import Camera, CameraError, codes, trace
from qxkamvio.testing import virtual_camera


def test_shipped_table_is_the_shared_one(source_dir):
    shipped = Path(codes.__file__).with_name("result-codes.tsv")
    assert shipped.read_bytes() == (source_dir / "share" / "result-codes.tsv").read_bytes()


@pytest.mark.parametrize("code, name", [
    (0x2009, "no-such-file"),
    (0x10000, "erase-not-confirmed"),
    (-32767, "camera-code"),  # 0x8001 as the library hands it back, sign-extended
])
def test_codes_have_names(code, name):
    row = codes.lookup(code)
    assert row.name == name
    assert row.code == codes.normalise(code) and row.code >= 0
    error = CameraError("cannot erase X", code)
    assert (error.code, error.name) == (row.code, name)
    assert "0x%04X" % row.code in str(error)


def test_one_camera_at_a_time_and_closed_means_closed(device, tmp_path):
    with pytest.raises(CameraError, match="cannot open"):
        Camera(tmp_path / "no-camera")
    first = Camera(device)
    with pytest.raises(RuntimeError, match="already open"):
        Camera(device)
    first.close()
    first.close()
    assert first.closed
    with pytest.raises(RuntimeError, match="closed"):
        first.files()
    # Without a device, the path this process gave last.
    with Camera() as second:
        assert second.connected()
    # A Camera dropped without close() frees the session once collected.
    dropped = Camera(device)
    del dropped
    gc.collect()
    with Camera(device) as third:
        assert third.connected()


def test_thumbnail_to_pil(camera):
    pil = pytest.importorskip("PIL.Image")
    thumb = camera.thumbnail("DCIM/100KAMVI/IMG_0001.JPG")
    image = thumb.to_pil()
    assert isinstance(image, pil.Image)
    assert image.size == (thumb.width, thumb.height) and image.tobytes() == thumb.rgb



@pytest.mark.parametrize("timeout, error", [(0, ValueError), (-1, ValueError), (7200, ValueError),
                                            ("5", TypeError), (True, TypeError)])
def test_a_bad_timeout_is_refused_before_opening(device, timeout, error):
    with pytest.raises(error):
        Camera(device, timeout=timeout)
    with Camera(device) as camera:  # nothing was left open
        assert camera.connected()


def test_timeout_bounds_a_silent_camera_and_leaves_the_environment(card, monkeypatch):
    monkeypatch.delenv("KAMVIO_READ_TIMEOUT_MS", raising=False)
    with virtual_camera(card, faults=["silence:cmd=0x44,every"]) as device, \
            Camera(device, timeout=0.2) as camera:
        assert "KAMVIO_READ_TIMEOUT_MS" not in os.environ  # read at opening, then put back
        started = time.monotonic()
        with pytest.raises(CameraError):
            camera.counts()
        # Far below the library's 10 s default, however slow the machine.
        assert time.monotonic() - started < 5


def test_trace_lines_go_to_logging(device, caplog, monkeypatch):
    monkeypatch.delenv("KAMVIO_TRACE", raising=False)
    monkeypatch.setattr(trace, "_ROTATE_BYTES", 200)  # a new file every few lines: none may get lost
    caplog.set_level(logging.DEBUG, logger=trace.LOGGER_NAME)

    def lines():
        return [r.getMessage() for r in caplog.records if r.name == trace.LOGGER_NAME]
    try:
        with Camera(device, trace=True) as camera:
            target = os.environ["KAMVIO_TRACE"]
            for _ in range(20):
                camera.files()
                qxkamvio.flush_trace()
            assert "KamvioInitialize::Initalizing Camera Opened Sucessfully" in lines()
            assert lines().count("KamvioGetImageList") == 20
            assert len(list(Path(target).parent.iterdir())) <= 2
            # A failure logs its lines before it is raised.
            with pytest.raises(qxkamvio.NoSuchFile):
                camera.info("DCIM/NONE.JPG")
            assert lines()[-1] != "KamvioGetImageList" and all("\r" not in line for line in lines())
        assert "KamvioExit::Closing Handle" in lines()  # logged by close()
        assert qxkamvio.enable_trace_logging()  # already on
    finally:
        qxkamvio.disable_trace_logging()
    assert "KAMVIO_TRACE" not in os.environ and not Path(target).parent.exists()
    assert all("\r" not in line and "\n" not in line for line in lines())


def test_a_trace_file_the_user_chose_wins(device, tmp_path, monkeypatch):
    monkeypatch.setenv("KAMVIO_TRACE", str(tmp_path / "mine.log"))
    with pytest.warns(RuntimeWarning, match="mine.log"):
        assert not qxkamvio.enable_trace_logging()
    with Camera(device) as camera:
        camera.files()
    assert b"KamvioGetImageList\r\n" in (tmp_path / "mine.log").read_bytes()
    assert os.environ["KAMVIO_TRACE"] == str(tmp_path / "mine.log")
