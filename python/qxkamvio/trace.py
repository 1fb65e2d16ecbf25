# SPDX-License-Identifier: MIT
"""The library's trace lines as :mod:`logging` records.

The library appends each trace line to the file that ``$KAMVIO_TRACE``
names, opening it afresh for every line (POSIX hosts).
:func:`enable_trace_logging` points that variable at a file in a private
temporary folder (mode 0700), and a daemon thread reads what is appended and
logs every line, without its CR LF, at ``DEBUG`` on the logger
``qxkamvio.trace``::

    import logging, qxkamvio
    logging.basicConfig(level=logging.DEBUG)
    qxkamvio.enable_trace_logging()

Why a file and not a pipe: the variable is inherited by child processes.
A child that uses the library appends its lines to the same file (they are
logged here too) and never blocks or writes into a descriptor of its own;
a pipe named by ``/dev/fd/N`` would mean another file in the child, and a
FIFO blocks a writer once its reader has gone. The file is read every 0.1 s,
and at once by :func:`flush_trace`, when a :class:`~qxkamvio.Camera` call
raises, and when a camera closes; it is started afresh past 1 MiB, and
removed with its folder by :func:`disable_trace_logging` or at exit.

A ``KAMVIO_TRACE`` the user set already wins: the lines keep going there,
and :func:`enable_trace_logging` says so with a warning and returns False.
Windows hands trace lines to the debugger (``OutputDebugString``), not to a
file, so there it does nothing and returns False.

Exports: :data:`LOGGER_NAME`, :func:`enable_trace_logging`,
:func:`disable_trace_logging`, :func:`flush_trace`.
"""
from __future__ import annotations

import atexit
import logging
import os
import shutil
import sys
import tempfile
import threading
from typing import Optional

from .errors import warn_at_caller

__all__ = ["LOGGER_NAME", "enable_trace_logging", "disable_trace_logging", "flush_trace"]

LOGGER_NAME = "qxkamvio.trace"
_VARIABLE = "KAMVIO_TRACE"
_POLL_SECONDS = 0.1
_ROTATE_BYTES = 1 << 20

_lock = threading.Lock()  # guards _relay
_relay: Optional["_Relay"] = None


class _Relay:
    """One folder, the file the library appends to, and the thread that
    logs what was appended. ``read_lock`` guards the files and ``pending``."""

    def __init__(self) -> None:
        self.folder = tempfile.mkdtemp(prefix="qxkamvio-trace-")
        self.generation = 0
        self.logger = logging.getLogger(LOGGER_NAME)
        self.read_lock = threading.Lock()
        self.pending = b""
        self.retired: Optional[object] = None  # the file before the last rotation
        self.current = self._open_new()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, name="qxkamvio-trace", daemon=True)
        self.thread.start()

    def _open_new(self):  # type: ignore[no-untyped-def]
        self.generation += 1
        path = os.path.join(self.folder, "trace-%d.log" % self.generation)
        self.path = path
        return open(path, "a+b", buffering=0)

    def _log(self, data: bytes, final: bool = False) -> None:
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        if final and self.pending:
            lines.append(self.pending)
            self.pending = b""
        for line in lines:
            self.logger.debug("%s", line.rstrip(b"\r").decode("latin-1"))

    def drain(self, final: bool = False) -> None:
        with self.read_lock:
            if self.retired is not None:
                # A writer that read the old name just before the switch has
                # long finished: take its last lines and let the file go.
                self._log(self.retired.read())  # type: ignore[attr-defined]
                self.retired.close()  # type: ignore[attr-defined]
                os.unlink(self.retired.name)  # type: ignore[attr-defined]
                self.retired = None
            self._log(self.current.read(), final)
            if not final and self.current.tell() > _ROTATE_BYTES:
                self.retired = self.current
                self.current = self._open_new()
                os.environ[_VARIABLE] = self.path

    def _run(self) -> None:
        while not self.stopping.wait(_POLL_SECONDS):
            try:
                self.drain()
            except Exception:  # a logging handler's failure must not end the relay
                pass

    def stop(self) -> None:
        # The thread first: it may point the variable at a new file.
        self.stopping.set()
        self.thread.join(5.0)
        if os.environ.get(_VARIABLE, "").startswith(self.folder + os.sep):
            del os.environ[_VARIABLE]
        with self.read_lock:
            for handle in (self.retired, self.current):
                if handle is not None:
                    self._log(handle.read(), final=handle is self.current)  # type: ignore[attr-defined]
                    handle.close()  # type: ignore[attr-defined]
            self.retired = None
        shutil.rmtree(self.folder, ignore_errors=True)


def enable_trace_logging() -> bool:
    """Sends the library's trace lines to the logger ``qxkamvio.trace`` for
    this process, until :func:`disable_trace_logging`. Returns True when the
    lines now go there (also when they already did), False when they cannot
    (``KAMVIO_TRACE`` already set by the user, or a Windows host). Takes
    effect from the library's next line on; it may be called at any time."""
    global _relay
    with _lock:
        if _relay is not None:
            return True
        if sys.platform == "win32":
            return False
        current = os.environ.get(_VARIABLE)
        if current:
            warn_at_caller("%s=%s already receives the library's trace lines; they are not logged" %
                           (_VARIABLE, current), RuntimeWarning)
            return False
        _relay = _Relay()
        os.environ[_VARIABLE] = _relay.path
        return True


def disable_trace_logging() -> None:
    """Stops logging trace lines: the library drops them again. The lines
    written so far are logged before this returns."""
    global _relay
    with _lock:
        relay, _relay = _relay, None
        if relay is not None:
            relay.stop()


def flush_trace() -> None:
    """Logs at once every trace line the library has written so far."""
    with _lock:
        relay = _relay
    if relay is not None:
        relay.drain()


atexit.register(disable_trace_logging)
