# SPDX-License-Identifier: MIT
"""Why the camera could not be opened, and what to do about it.

The library only says that ``KamvioInitialize`` failed. This looks at the
same facts the ``kamvio`` tool looks at, in the order the library meets
them: its runtime folder (without it nothing opens: the library refuses one
that others may write, and a lock or shared-path file in it that is not a
regular file of the user's), then the device path
(exists? a socket, a device node, a FIFO? may this user open it? does
anybody listen?). The causes carry the tool's short names, so a script sees
the same ``name`` from ``kamvio --json`` and from :class:`CameraError`.

USB paths (``usb:...``, ``/dev/bus/usb/...``) get a short answer that points
to ``kamvio devices``, which lists the cameras on the bus and their holders.

Exports: :class:`Diagnosis`, :func:`diagnose_open_failure`, :func:`runtime_directory`.
The runtime folder's order and the USB path prefixes mirror the host's
shared facts (``host/posix/shared_facts.h``); ``tests/unit/shared_facts_test.cpp``
keeps them in step.
"""
from __future__ import annotations

import errno
import os
import socket
import stat
import sys
from typing import NamedTuple, Optional

__all__ = ["Diagnosis", "diagnose_open_failure", "runtime_directory"]

_TRACE_HINT = "set KAMVIO_TRACE (or qxkamvio.enable_trace_logging()) to see the library's trace lines"


class Diagnosis(NamedTuple):
    """One cause: a short stable ``name``, a ``message`` naming the path, and
    a ``fix`` (what to do; may be empty)."""

    name: str
    message: str
    fix: str


def runtime_directory() -> str:
    """The folder of the library's camera lock and shared path, chosen as
    the library chooses it."""
    explicit = os.environ.get("KAMVIO_RUNTIME_DIR")
    if explicit:
        return explicit
    # The home folder of the password database ($HOME only for a user it
    # does not know), never $XDG_RUNTIME_DIR: every process of the user
    # finds the same folder.
    uid = os.geteuid()
    try:
        import pwd
        home = pwd.getpwuid(uid).pw_dir
    except ImportError:
        home = None
    except KeyError:
        home = os.environ.get("HOME")
    try:
        st = os.stat(home) if home else None
    except OSError:
        st = None
    if st is not None and home.startswith("/") and stat.S_ISDIR(st.st_mode) and st.st_uid == uid:
        return home.rstrip("/") + "/.cache/qxkamvio"
    return "/tmp/qxkamvio-%d" % uid


def _user(uid: int) -> str:
    try:
        import pwd
        return pwd.getpwuid(uid).pw_name
    except (ImportError, KeyError):
        return "uid %d" % uid


def _owner_and_mode(st: os.stat_result) -> str:
    return "owner %s, mode %04o" % (_user(st.st_uid), stat.S_IMODE(st.st_mode))


def _permission_denied(path: str, denied: str) -> Diagnosis:
    try:
        facts = " (%s)" % _owner_and_mode(os.stat(denied))
    except OSError:
        facts = ""
    message = "permission denied: " + path
    message += (": cannot pass through " + denied + facts) if denied != path else facts
    message += "; you are " + _user(os.geteuid())
    return Diagnosis("permission-denied", message,
                     "ask the owner for access (for a device, usually a group such as plugdev), "
                     "or use a camera of your own")


def _blocking_ancestor(path: str) -> str:
    """The innermost folder on the way to ``path`` this user may not search."""
    at = 0
    while True:
        at = path.find("/", at + 1)
        if at < 0:
            return path
        if not os.access(path[:at], os.X_OK) and os.path.exists(path[:at]):
            return path[:at]


def _runtime_folder() -> Optional[Diagnosis]:
    folder = runtime_directory()
    fix = "set KAMVIO_RUNTIME_DIR to a folder of your own"
    try:
        st = os.lstat(folder)
    except OSError:
        parent = os.path.dirname(folder.rstrip("/")) or "/"
        if not os.access(parent, os.W_OK | os.X_OK):
            return Diagnosis("runtime-dir-refused", "cannot create the library's runtime folder %s: %s"
                             % (folder, os.strerror(errno.EACCES)), fix)
        return None
    if not stat.S_ISDIR(st.st_mode):
        return Diagnosis("runtime-dir-refused", "the library's runtime folder %s is not a folder" % folder,
                         "remove it, or " + fix)
    if st.st_uid != os.geteuid():
        return Diagnosis("runtime-dir-refused", "the library's runtime folder %s belongs to %s, not to you (%s), "
                         "so it is refused" % (folder, _user(st.st_uid), _user(os.geteuid())), fix)
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return Diagnosis("runtime-dir-refused", "the library's runtime folder %s may be written by others (%s), so "
                         "it is refused: they could break the camera lock" % (folder, _owner_and_mode(st)),
                         "chmod 700 %s, or %s" % (folder, fix))
    for name in _OBJECT_FILES:
        refused = _object_file(os.path.join(folder, name))
        if refused is not None:
            return refused
    return None


# The files the library keeps in its runtime folder: the camera lock and the
# shared device path.
_OBJECT_FILES = ("QxKamvioMutex.lock", "QxKamvioHandleToCamera")


def _object_file(path: str) -> Optional[Diagnosis]:
    """A file of the library's that it refuses: not a regular file of this
    user's that only this user may write (a file planted by someone else, or
    a FIFO or link in its place)."""
    try:
        st = os.lstat(path)
    except OSError:
        return None
    if stat.S_ISREG(st.st_mode) and st.st_uid == os.geteuid() and not st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return None
    return Diagnosis("runtime-dir-refused", "the library's file %s is not a regular file of yours that only you "
                     "may write (%s), so it is refused: someone else could break the camera lock with it"
                     % (path, _owner_and_mode(st)),
                     "remove it (no camera program of yours may be running), or set KAMVIO_RUNTIME_DIR to a "
                     "folder of your own")


def _socket(path: str, st: os.stat_result) -> Diagnosis:
    limit = 107 if sys.platform.startswith("linux") else 103
    if len(os.fsencode(path)) > limit:
        return Diagnosis("path-too-long", "the socket path %s has %d bytes; a socket path has at most %d"
                         % (path, len(os.fsencode(path)), limit),
                         "serve the camera on a shorter path (e.g. under /tmp)")
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.settimeout(2.0)
        probe.connect(path)
    except OSError as error:
        if isinstance(error, PermissionError):
            return _permission_denied(path, path)
        if isinstance(error, ConnectionRefusedError):
            return Diagnosis("nobody-listening", "nobody listens on the socket %s (a stale socket left by a camera "
                             "that stopped, %s)" % (path, _owner_and_mode(st)),
                             "start the camera again on that path, or remove the stale socket")
        return Diagnosis("open-failed", "cannot connect to %s: %s" % (path, error.strerror or error), _TRACE_HINT)
    finally:
        probe.close()
    return Diagnosis("open-failed", "the camera at %s accepts connections but could not be opened" % path,
                     _TRACE_HINT)


def _device(path: str) -> Diagnosis:
    try:
        fd = os.open(path, os.O_RDWR | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as error:
        if error.errno in (errno.EACCES, errno.EPERM):
            return _permission_denied(path, path)
        if error.errno in (errno.ENXIO, errno.ENODEV):
            return Diagnosis("no-device", "no device answers at %s (unplugged?)" % path,
                             "plug the camera in and turn it on")
        if error.errno == errno.EBUSY:
            return Diagnosis("device-busy", "the device %s is busy" % path, "close the program that uses it")
        return Diagnosis("open-failed", "cannot open %s: %s" % (path, error.strerror), _TRACE_HINT)
    os.close(fd)
    return Diagnosis("open-failed", "the device %s opens but the camera could not be opened" % path, _TRACE_HINT)


def diagnose_open_failure(path: Optional[str]) -> Diagnosis:
    """Examines why opening the camera at ``path`` failed (``None``: the
    shared path another process gave). Never fails itself: an unrecognised
    cause still gets a message that names the path."""
    if path is None:
        return Diagnosis("no-device-path", "no device path given, and no process using the library has opened a "
                         "camera (the shared device path is empty or stale)",
                         "give the camera's device path")
    if sys.platform == "win32":
        return Diagnosis("open-failed", "cannot open the camera at %s" % path,
                         "check the device path (a named pipe is \\\\.\\pipe\\NAME); " + _TRACE_HINT)
    if path.startswith("usb:") or path.startswith("/dev/bus/usb/"):
        return Diagnosis("usb-open-failed", "cannot open the USB camera at %s" % path,
                         "run `kamvio --device %s status` for the cause (it lists the cameras present and "
                         "who holds them), or `kamvio devices`" % path)
    runtime = _runtime_folder()
    if runtime is not None:
        return runtime
    try:
        st = os.stat(path) if path else None
    except OSError as error:
        st = None
        if error.errno == errno.ENAMETOOLONG:
            return Diagnosis("path-too-long", "the device path is too long (%d bytes): %s"
                             % (len(os.fsencode(path)), path), "use a shorter path")
        if error.errno == errno.EACCES:
            return _permission_denied(path, _blocking_ancestor(path))
    if st is None:
        return Diagnosis("no-such-path", "no camera at %s: there is no such file" % path,
                         "check the path; a virtual camera's socket exists only while kamvio-camera runs")
    if stat.S_ISREG(st.st_mode):
        return Diagnosis("not-a-camera", "%s is a regular file, not a camera device" % path,
                         "give the camera's socket or device node")
    if stat.S_ISDIR(st.st_mode):
        return Diagnosis("not-a-camera", "%s is a folder, not a camera device" % path,
                         "to serve a card folder as a camera, use qxkamvio.testing.virtual_camera(%r)" % path)
    if stat.S_ISSOCK(st.st_mode):
        return _socket(path, st)
    if stat.S_ISCHR(st.st_mode) or stat.S_ISFIFO(st.st_mode):
        return _device(path)
    return Diagnosis("not-a-camera", "%s is not a camera device (not a socket, character device or FIFO)" % path,
                     "give the camera's socket or device node")
