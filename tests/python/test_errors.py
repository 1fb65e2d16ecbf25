# SPDX-License-Identifier: MIT
"""The exception family: each open failure names its cause with a class a
program can catch (and the built-in one it would reach for), and each camera
code or cause maps to its class."""
import os
import socket
import subprocess
import sys

import pytest

from qxkamvio import (Camera, CameraBusy, CameraError, CameraUnreachable, CardFull, DeviceAccessDenied,
                      NoSuchDevice, NoSuchFile, NoSuchFolder, RuntimeFolderRefused)
from qxkamvio.errors import error_for
from qxkamvio.testing import virtual_camera


def stale_socket(tmp_path):
    path = tmp_path / "stale.sock"
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(path))
    s.close()  # the file stays, nobody listens
    return path


def socket_behind_a_closed_folder(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root passes every permission check")
    (tmp_path / "closed").mkdir()
    path = stale_socket(tmp_path / "closed")
    (tmp_path / "closed").chmod(0)
    return path


def regular_file(tmp_path):
    (tmp_path / "photo.jpg").write_bytes(b"\xff\xd8")
    return tmp_path / "photo.jpg"


# (how the device path is made, the class, the built-in class, the cause's name)
OPEN_FAILURES = [
    ("missing", lambda t: t / "no-camera", NoSuchDevice, FileNotFoundError, "no-such-path"),
    ("regular file", regular_file, CameraUnreachable, ConnectionError, "not-a-camera"),
    ("folder", lambda t: t, CameraUnreachable, ConnectionError, "not-a-camera"),
    ("nobody listening", stale_socket, CameraUnreachable, ConnectionError, "nobody-listening"),
    ("name too long", lambda t: t / ("x" * 300), CameraUnreachable, ConnectionError, "path-too-long"),
    ("permission", socket_behind_a_closed_folder, DeviceAccessDenied, PermissionError, "permission-denied"),
]


@pytest.mark.parametrize("make, cls, builtin, name", [row[1:] for row in OPEN_FAILURES],
                         ids=[row[0] for row in OPEN_FAILURES])
def test_an_open_failure_names_its_cause(tmp_path, make, cls, builtin, name):
    path = make(tmp_path)
    try:
        with pytest.raises(cls) as failure:
            Camera(path)
    finally:
        for folder in tmp_path.iterdir():
            if folder.is_dir():
                folder.chmod(0o700)
    error = failure.value
    assert isinstance(error, builtin) and isinstance(error, CameraError)
    assert (error.code, error.name) == (None, name)
    assert str(path)[:40] in str(error) and error.fix and error.fix in str(error)
    assert str(error).startswith("cannot open the camera: ")


def planted(name, make):
    def plant(runtime):
        runtime.mkdir(mode=0o700)
        make(runtime / name)
    return plant


def group_writable(path):
    path.write_bytes(b"")
    path.chmod(0o620)


# (how the runtime folder is made, words of the message); the library
# refuses each (the folder with EACCES, a file in it with EPERM).
REFUSED_RUNTIME = [
    ("not a folder", lambda runtime: runtime.write_bytes(b""), "is not a folder"),
    ("others may write", lambda runtime: (runtime.mkdir(), runtime.chmod(0o777)), "may be written by others"),
    ("lock is a fifo", planted("QxKamvioMutex.lock", os.mkfifo),
     "QxKamvioMutex.lock is not a regular file of yours"),
    ("shared path others may write", planted("QxKamvioHandleToCamera", group_writable),
     "QxKamvioHandleToCamera is not a regular file of yours that only you may write"),
]


@pytest.mark.parametrize("make, words", [row[1:] for row in REFUSED_RUNTIME], ids=[row[0] for row in REFUSED_RUNTIME])
def test_a_refused_runtime_folder_is_named(device, tmp_path, make, words):
    # The library keeps its lock for the life of the process: a fresh one.
    make(tmp_path / "runtime")
    program = ("import qxkamvio, sys\n"
               "try:\n"
               "    qxkamvio.Camera(sys.argv[1])\n"
               "except qxkamvio.RuntimeFolderRefused as error:\n"
               "    print(error.name, '|', error)\n")
    env = dict(os.environ, KAMVIO_RUNTIME_DIR=str(tmp_path / "runtime"))
    out = subprocess.run([sys.executable, "-c", program, device], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=60).stdout.decode()
    assert out.startswith("runtime-dir-refused | ") and str(tmp_path / "runtime") in out, out
    assert words in out, out


# (camera code or cause name, the class it raises as)
CLASSES = [
    (0x2009, NoSuchFile),
    (0x200B, NoSuchFolder),
    (0x2015, CardFull),
    (0x2014, CameraError),
    ("device-busy", CameraBusy),
    ("camera-busy", CameraBusy),
    ("no-such-path", NoSuchDevice),
    ("permission-denied", DeviceAccessDenied),
    ("runtime-dir-refused", RuntimeFolderRefused),
    ("nobody-listening", CameraUnreachable),
]


@pytest.mark.parametrize("cause, cls", CLASSES, ids=[str(c) for c, _ in CLASSES])
def test_each_code_and_cause_has_its_class(cause, cls):
    if isinstance(cause, int):
        error = error_for("cannot do it", cause, default=CameraUnreachable if cls is CameraUnreachable else CameraError)
        assert (error.code, error.meaning) == (cause, error.meaning) and error.name in str(error)
    else:
        error = error_for("cannot do it", name=cause, meaning="why", fix="what to do", default=CameraUnreachable)
        assert (error.code, error.name, error.meaning, str(error)) == (None, cause, "why", "cannot do it; what to do")
    assert type(error) is cls and isinstance(error, CameraError)


@pytest.mark.parametrize("device_of, faults", [(lambda camera: "/dev/null", []),
                                               (lambda camera: camera, ["silence:cmd=any,every"])],
                         ids=["/dev/null", "a silent camera"])
def test_a_path_that_opens_but_does_not_answer_fails_at_open(card, device_of, faults):
    # As kamvio says it: the device opened, yet nothing answers a status request.
    with virtual_camera(card, faults=faults) as socket_path:
        device = device_of(socket_path)
        with pytest.raises(CameraUnreachable) as failure:
            Camera(device, timeout=0.3)
    error = failure.value
    assert (error.code, error.name) == (None, "no-answer")
    assert str(error).startswith("cannot open the camera: the camera (%s) does not answer;" % device)
    assert "timeout" in error.fix
    # Nothing stays open: the next camera opens.
    with virtual_camera(card) as socket_path, Camera(socket_path) as camera:
        assert camera.connected()
