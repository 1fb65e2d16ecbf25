# SPDX-License-Identifier: MIT
"""import_card(): the card's import from Python, as kamvio get --all makes
it: the files with their capture times, the ledger, --new and patterns, and
a camera that cannot be reached raised as the package's error."""
import os

import pytest

from conftest import PICTURE
from qxkamvio import CameraUnreachable, import_card
from qxkamvio.testing import virtual_camera


def test_an_import_saves_records_and_then_takes_only_what_is_new(card, device, tmp_path):
    os.utime(card / PICTURE, (1714564800, 1714564800))
    out = tmp_path / "out"
    seen = []
    first = import_card(out, device=device, on_event=seen.append)
    assert (first.ok, first.imported, first.skipped, first.failed, first.camera_files) == (True, 1, 0, 0, 1)
    saved = out / PICTURE
    assert saved.read_bytes() == (card / PICTURE).read_bytes() and saved.stat().st_mtime == 1714564800
    assert [e["local"] for e in first.saved] == [str(saved)] and any(e["type"] == "summary" for e in seen)
    assert (out / ".kamvio/imported.jsonl").read_text().count("\n") == 1
    # The same card again: nothing new; by date into another folder: all.
    again = import_card(out, device=device, new=True)
    assert (again.imported, again.skipped) == (0, 1)
    dated = import_card(tmp_path / "dated", device=device, filename="%Y/%m/%f.%C")
    assert dated.imported == 1 and len(list((tmp_path / "dated").glob("*/*/IMG_0001.JPG"))) == 1


@pytest.mark.parametrize("kwargs, error", [({"filename": "x"}, ValueError),
                                           ({"device": "/nonexistent/cam.sock"}, CameraUnreachable)],
                         ids=["bad pattern", "no camera"])
def test_what_stops_an_import_before_it_starts_is_raised(device, tmp_path, kwargs, error):
    arguments = {"device": device}
    arguments.update(kwargs)
    with pytest.raises(error):
        import_card(tmp_path / "out", **arguments)
    assert not (tmp_path / "out" / PICTURE).exists()
