"""The package around the camera: the shipped result code table, the one
session per process, and the errors of opening and using a closed camera."""
import gc
from pathlib import Path

import pytest

from qxkamvio import Camera, CameraError, codes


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

