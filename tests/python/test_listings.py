# SPDX-License-Identifier: MIT
"""Listings at scale and listings the camera does not answer: a listing is
whole, or says what it lacks; a failed query never reads as an empty card.
Folder entries tell subfolders from files; scan() yields every file's info."""
import os
import warnings

import pytest

from conftest import PICTURE, solid_jpeg
from qxkamvio import (Camera, CameraError, CameraUnreachable, IncompleteListing, IncompleteListingWarning,
                      Listing)
from qxkamvio.testing import virtual_camera


def make_card(root, folders):
    """A card with the given number of files in each folder of DCIM, hard
    links of one small JPEG (so thousands cost nothing)."""
    jpeg = solid_jpeg(8, 8, (10, 20, 30))
    for folder, count in folders.items():
        (root / "DCIM" / folder).mkdir(parents=True)
        first = root / "DCIM" / folder / "IMG_0001.JPG"
        first.write_bytes(jpeg)
        for number in range(2, count + 1):
            os.link(first, root / "DCIM" / folder / ("IMG_%04d.JPG" % number))
    return root


@pytest.fixture(scope="module")
def cards(tmp_path_factory):
    made = {}

    def card(*folders):
        key = tuple(folders)
        if key not in made:
            made[key] = make_card(tmp_path_factory.mktemp("card"), dict(folders))
        return made[key]
    return card


# (card, call, entries listed, camera's count). Each folder's files are
# listed in the all-files listing first; the folder listing's own 255 are
# completed from it, so a folder falls short only when that one is cut too.
SCALE = [
    ("300 in one folder, all files", [("100KAMVI", 300)], lambda c, **k: c.files(**k), 300, 300),
    ("300 in one folder, the folder", [("100KAMVI", 300)], lambda c, **k: c.folder("DCIM/100KAMVI", **k), 300, 300),
    ("4600 on the card, all files", [("100KAMVI", 2300), ("101KAMVI", 2300)], lambda c, **k: c.files(**k),
     4437, 4600),
    ("4600 on the card, the folder the card listing cuts", [("100KAMVI", 2300), ("101KAMVI", 2300)],
     lambda c, **k: c.folder("DCIM/101KAMVI", **k), 2137, 2300),
    ("4600 on the card, a folder listed whole", [("100KAMVI", 2300), ("101KAMVI", 2300)],
     lambda c, **k: c.folder("DCIM/100KAMVI", **k), 2300, 2300),
]


@pytest.mark.parametrize("folders, call, listed, total", [row[1:] for row in SCALE], ids=[row[0] for row in SCALE])
def test_a_listing_is_whole_or_says_what_it_lacks(cards, folders, call, listed, total):
    card = cards(*folders)
    with virtual_camera(card) as device, Camera(device) as camera:
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            listing = call(camera)
        assert isinstance(listing, Listing)
        assert (len(listing), listing.total, listing.truncated, listing.missing) == \
            (listed, total, listed < total, total - listed)
        assert len(set(listing)) == listed and all((card / path).is_file() for path in listing)
        assert all(not entry.is_folder for entry in listing if hasattr(entry, "is_folder"))
        if listed < total:
            assert [w.category for w in seen] == [IncompleteListingWarning]
            text = str(seen[0].message)
            assert "%d" % total in text and "%d are not listed" % (total - listed) in text
            assert seen[0].filename == __file__  # pointed at the caller
            with pytest.raises(IncompleteListing) as failure:
                call(camera, strict=True)
            assert failure.value.listing == listing and failure.value.listing.total == total
        else:
            assert seen == []
            assert call(camera, strict=True) == listing


@pytest.mark.parametrize("call", [lambda c: next(c.scan()), lambda c: next(iter(c))], ids=["scan", "iteration"])
def test_a_warning_points_at_the_callers_line(cards, call):
    card = cards(("100KAMVI", 2300), ("101KAMVI", 2300))
    with virtual_camera(card) as device, Camera(device) as camera:
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            call(camera)
    assert [w.category for w in seen] == [IncompleteListingWarning]
    assert seen[0].filename == __file__


def test_folder_entries_tell_folders_from_files_and_stay_strings(camera, card):
    (card / "DCIM" / "101KAMVI").mkdir()
    (card / "DCIM" / "101KAMVI" / "NOTES").write_bytes(b"a file without an extension")
    assert camera.folder("") == ["DCIM"] and camera.folder("")[0].is_folder
    entries = camera.folder("DCIM")
    assert entries == ["DCIM/100KAMVI", "DCIM/101KAMVI"]
    assert [(e.name, e.is_folder) for e in entries] == [("100KAMVI", True), ("101KAMVI", True)]
    assert [(e, e.is_folder) for e in camera.folder("DCIM/101KAMVI")] == [("DCIM/101KAMVI/NOTES", False)]
    assert camera.folder("DCIM/100KAMVI")[0].upper() == PICTURE  # str methods, str results


def test_scan_yields_every_file_with_its_info(camera, card):
    shot = camera.capture()
    everything = list(camera.scan())
    assert [info.path for info in everything] == [PICTURE, shot]
    assert everything == [camera.info(PICTURE), camera.info(shot)]
    assert [info.path for info in camera.scan("DCIM")] == [PICTURE, shot]
    assert list(camera.scan("DCIM/100KAMVI")) == everything


@pytest.fixture
def empty_card(tmp_path):
    (tmp_path / "empty" / "DCIM" / "100KAMVI").mkdir(parents=True)
    return tmp_path / "empty"


@pytest.fixture
def text_only_card(empty_card):
    (empty_card / "DCIM" / "100KAMVI" / "NOTES.TXT").write_bytes(b"not a picture")
    return empty_card


# (card, camera faults, call, outcome: the list expected, or an error class).
# The all-files query reports 0 both for an empty card and for a request the
# camera swallowed; the listing must tell which.
SILENT = [
    ("pictures, all-files listing silent", "card", ["silence:cmd=0x40,every"], lambda c: c.files(),
     CameraUnreachable),
    ("pictures, scan silent", "card", ["silence:cmd=0x40,every"], lambda c: list(c.scan()), CameraUnreachable),
    ("no picture but a file, all-files listing silent", "text_only_card", ["silence:cmd=0x40,every"],
     lambda c: c.files(), CameraUnreachable),
    ("pictures, folder listing silent", "card", ["silence:cmd=0x4A,every"], lambda c: c.folder("DCIM"),
     CameraError),
    ("pictures, all-files and folder listings silent", "card",
     ["silence:cmd=0x40,every", "silence:cmd=0x4A,every"], lambda c: c.files(), CameraUnreachable),
    # Silent from the first request after opening (opening asks for the status).
    ("pictures, nothing answers", "card", ["silence:cmd=any,nth=2,every"], lambda c: c.files(), CameraUnreachable),
    ("empty card", "empty_card", [], lambda c: c.files(), []),
    ("empty card, folder", "empty_card", [], lambda c: c.folder("DCIM/100KAMVI"), []),
    ("empty card, all-files listing silent (the folders show it empty)", "empty_card", ["silence:cmd=0x40,every"],
     lambda c: c.files(), []),
]


@pytest.mark.parametrize("card_name, faults, call, outcome", [row[1:] for row in SILENT],
                         ids=[row[0] for row in SILENT])
def test_a_silent_listing_is_an_error_not_an_empty_card(request, card_name, faults, call, outcome):
    card = request.getfixturevalue(card_name)
    with virtual_camera(card, faults=faults) as device, Camera(device, timeout=0.3) as camera:
        if isinstance(outcome, list):
            assert call(camera) == outcome
        else:
            with pytest.raises(outcome) as failure:
                call(camera)
            assert failure.value.code is None and "answer" in str(failure.value)
