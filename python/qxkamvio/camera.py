# SPDX-License-Identifier: MIT
"""The camera as Python sees it: :class:`Camera` and the values it returns.

Each method makes fresh buffers for the strings it hands the library (see
``_library``), checks names against the camera's field widths before the
call, sizes its buffers from what the camera reports, and turns a failed
call into :class:`CameraError` or one of its subclasses (``errors``).

Listings are never silently short: the library lists at most 4,437 files of
the whole card and 255 entries of one folder, and reports the camera's true
count beside them. :meth:`Camera.files` and :meth:`Camera.folder` return a
:class:`Listing` (a list) whose ``total`` is that count; when it holds fewer
they warn with :class:`IncompleteListingWarning`, or raise
:class:`IncompleteListing` with ``strict=True``. A listing the camera did
not answer raises, it never reads as an empty card.

The library keeps one camera session per process, so one :class:`Camera`
may be open at a time; opening a second raises :class:`RuntimeError`.

Exports: :class:`Camera`. The values it returns are in ``values``
(:class:`FileInfo`, :class:`Counts`, :class:`Entry`, :class:`Listing`,
:class:`Thumbnail`) and stay importable from here; camera paths are checked
by ``camera_paths``, local files written by ``files``, progress passed
through ``progress``.
"""
from __future__ import annotations

import ctypes
import datetime as _dt
import os
import threading
from pathlib import Path
from typing import Any, BinaryIO, Callable, Iterator, List, Optional, Tuple, Union, overload

import contextlib

from . import codes
from . import trace as _trace
from .camera_paths import (ascii_text as _ascii, file as _file, folder as _folder, joined as _joined,
                           listing as _listing, name as _name)
from .diagnosis import diagnose_open_failure
from .errors import (CameraError, CameraUnreachable, IncompleteListing, IncompleteListingWarning, NoSuchFile,
                     error_for, warn_at_caller)
from .files import write_atomically as _write_atomically
from ._library import MAX_FOLDER, MAX_PROPERTY_BLOCK, PROPERTY_NAME, library, writable
from .progress import Progress, ProgressBridge as _ProgressBridge
from .values import Counts, Entry, FileInfo, Listing, PathLike, Thumbnail

try:  # Python 3.8+
    from typing import Literal
except ImportError:  # pragma: no cover
    from typing_extensions import Literal  # type: ignore

__all__ = ["Camera", "CameraError", "Entry", "FileInfo", "Listing", "Thumbnail", "Counts"]

ERASE_NOT_CONFIRMED = 0x10000
# Large enough for every listing the library can produce: at most 4,437
# files of 31 + 15 characters and a NUL, or 255 folder entries of a
# 31-character folder, two separators, a name of up to 47 and a NUL.
_ALL_FILES_BUFFER = 256 * 1024
_FOLDER_BUFFER = 24 * 1024
# What the library's reply areas hold, for the messages.
_MOST_FILES = 4437
_MOST_FOLDER_ENTRIES = 255
# Folders looked into, at most, to tell an empty card from a silent camera.
_EMPTY_CARD_PROBES = 64
# The read bound the library accepts, in milliseconds.
_MOST_TIMEOUT_MS = 3600 * 1000
# A property's text is at most 4,085 bytes with its NUL.
_PROPERTY_TEXT = 4096
# Thumbnails are small; a larger claim is a confused camera.
_MAX_THUMBNAIL_SIDE = 4096
# Bytes: thumbnails up to 160 x 120 come in one download.
_THUMBNAIL_FIRST_TRY = 3 * 160 * 120
_INT_MAX = 0x7FFFFFFF


@contextlib.contextmanager
def _environment(variable: str, value: Optional[str]) -> Iterator[None]:
    """Sets ``variable`` to ``value`` for the block (``None``: left alone),
    then puts back what was there."""
    if value is None:
        yield
        return
    previous = os.environ.get(variable)
    os.environ[variable] = value
    try:
        yield
    finally:
        if previous is None:
            del os.environ[variable]
        else:
            os.environ[variable] = previous


# The open session's token. Not the Camera itself: a Camera dropped without
# close() must stay collectable, so that __del__ can close it. Reentrant: that
# may happen while this thread holds the lock.
_open_lock = threading.RLock()
_open_token: Optional[object] = None
# A download that Ctrl+C left running on its own thread (the library cannot
# stop a transfer midway), whose camera was closed meanwhile: it closes the
# session when it ends, and the next Camera waits for that.
_closing_worker: Optional[threading.Event] = None  # set once it has closed


class Camera:
    """An open camera; use it as a context manager.

    ``device`` is the device path (for the virtual camera, its socket), or
    ``None`` for the path another process using the library gave last.
    Camera paths may use ``/`` or ``\\``: ``"DCIM/100KAMVI/IMG_0001.JPG"``;
    folders have at most 31 characters, names at most 15.

    ``timeout`` (seconds, up to an hour) bounds how long one read waits for
    a camera that does not answer; the library's default is 10 s. The
    library reads the bound (``$KAMVIO_READ_TIMEOUT_MS``) when it opens the
    device, so it holds for this camera from opening to closing, and the
    variable is put back as it was once the camera is open. ``trace=True``
    calls :func:`qxkamvio.enable_trace_logging` first, so the library's
    trace lines, those of opening included, go to the logger
    ``qxkamvio.trace``; they keep going there after the camera closes.

    A camera that cannot be opened raises a :class:`CameraError` naming the
    cause, found by looking at the device path the way ``kamvio`` does:
    :class:`NoSuchDevice`, :class:`DeviceAccessDenied`,
    :class:`CameraBusy`, :class:`RuntimeFolderRefused`, else
    :class:`CameraUnreachable`; ``name`` is the cause's short name.
    """

    def __init__(self, device: Optional[PathLike] = None, *, timeout: Optional[float] = None,
                 trace: bool = False) -> None:
        global _open_token
        self._lib: Optional[ctypes.CDLL] = None
        self._worker: Optional[threading.Event] = None  # set when the transfer's thread is done
        self._running = False
        self._close_when_done = False
        encoded: Optional[bytes] = None
        if device is not None:
            encoded = os.fsencode(device)
            if b"\x00" in encoded:
                raise ValueError("device path %r holds a NUL byte" % (device,))
        bound: Optional[str] = None
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
                raise TypeError("timeout is a number of seconds, not %s" % type(timeout).__name__)
            milliseconds = int(round(timeout * 1000))
            if not 1 <= milliseconds <= _MOST_TIMEOUT_MS:
                raise ValueError("timeout %r s is outside 0.001 s to one hour" % (timeout,))
            bound = str(milliseconds)
        lib = library()
        if trace:
            _trace.enable_trace_logging()
        pending = _closing_worker
        if pending is not None:
            pending.wait()
        with _open_lock:
            if _open_token is not None:
                raise RuntimeError("a Camera is already open in this process (the library keeps one session)")
            with _environment("KAMVIO_READ_TIMEOUT_MS", bound):
                opened = lib.KamvioInitialize(writable(encoded) if encoded is not None else None)
            if not opened:
                _trace.flush_trace()
                cause = diagnose_open_failure(os.fsdecode(encoded) if encoded is not None else None)
                raise error_for("cannot open the camera: " + cause.message, name=cause.name,
                                meaning=cause.message, fix=cause.fix, default=CameraUnreachable)
            # Opened is not answering (/dev/null opens too): as kamvio does,
            # a camera that does not answer a status request fails here.
            if not lib.KamvioIsKamvioConnected():
                lib.KamvioExit()
                _trace.flush_trace()
                where = os.fsdecode(encoded) if encoded is not None else "the shared device path"
                raise CameraUnreachable("cannot open the camera: the camera (%s) does not answer" % where,
                                        name="no-answer", meaning="the camera does not answer a status request",
                                        fix="check that it is on and connected; timeout=SECONDS waits longer")
            self._token = _open_token = object()
            self._lib = lib
        self.device = os.fsdecode(encoded) if encoded is not None else None
        self.timeout = timeout

    # --- session ---

    def close(self) -> None:
        """Closes the camera (``KamvioExit``); closing twice does nothing."""
        global _closing_worker
        with _open_lock:
            if self._lib is None:
                return
            if self._running and threading.current_thread() is threading.main_thread():
                # A download Ctrl+C left running: closing now would pull the
                # session from under it, so it closes the session itself.
                self._close_when_done = True
                self._closing_lib = self._lib
                _closing_worker = self._worker
                self._lib = None
                return
            self._exit_session(self._lib)
            self._lib = None
        _trace.flush_trace()

    def _exit_session(self, lib: ctypes.CDLL) -> None:
        global _open_token
        # Only this Camera's own session is closed, never a later one.
        if _open_token is self._token:
            lib.KamvioExit()
            _open_token = None

    def _interruptible(self, call: Callable[[], Any]) -> Any:
        """Runs a transfer so that Ctrl+C ends the call within a block.

        The library cannot stop a transfer midway and Python delivers Ctrl+C
        only between its own steps, so in the main thread the call runs on a
        thread of its own while this one waits, and KeyboardInterrupt comes
        out at once. The transfer then finishes on its thread and its bytes
        are dropped; the camera's next call (or the next Camera, after
        close) waits for it to end."""
        if threading.current_thread() is not threading.main_thread():
            return call()
        outcome: List[Tuple[bool, Any]] = []
        # Waited for with an Event, not Thread.join(): a join that Ctrl+C
        # interrupts marks the thread as ended while it still runs (Python
        # 3.11's threading).
        done = threading.Event()

        def run() -> None:
            try:
                outcome.append((True, call()))
            except BaseException as error:  # noqa: B902 - raised again in the caller's thread
                outcome.append((False, error))
            finally:
                global _closing_worker
                with _open_lock:
                    self._running = False
                    if self._close_when_done:
                        self._close_when_done = False
                        self._exit_session(self._closing_lib)
                        _closing_worker = None
                    done.set()

        self._worker = done
        self._running = True
        threading.Thread(target=run, name="qxkamvio-transfer", daemon=True).start()
        while not done.wait(0.05):
            pass
        self._worker = None
        ok, value = outcome[0]
        if not ok:
            raise value
        return value

    def __enter__(self) -> "Camera":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __iter__(self) -> Iterator[str]:
        """The card's files, as :meth:`files` lists them (and warns)."""
        return iter(self.files())

    @property
    def closed(self) -> bool:
        return self._lib is None

    def _open(self) -> ctypes.CDLL:
        if self._lib is None:
            raise RuntimeError("the camera is closed")
        worker = self._worker
        if worker is not None and threading.current_thread() is threading.main_thread():
            worker.wait()  # a transfer Ctrl+C left running holds the library until it ends
            self._worker = None
        return self._lib

    def _failed(self, before: int, message: str) -> CameraError:
        """The error for a call that failed, with the camera's code.

        The library never clears its last code, so a code read during the
        call looks the same as none when the camera repeats the code it gave
        last: a code that did not change counts only when the camera still
        answers a status request (it was the camera's verdict, not a lost
        link).
        """
        lib = self._open()
        now = lib.KamvioGetLastError()
        # The status request only when needed: it may take an outcome the
        # camera keeps for the next one.
        fresh = now != 0 and now != before
        answers = fresh or lib.KamvioIsKamvioConnected() != 0
        _trace.flush_trace()
        if now != 0 and (fresh or answers):
            return error_for(message, now)
        if not answers:
            return CameraUnreachable(message + ": the camera does not answer", name="no-answer",
                                     meaning="the camera does not answer a status request",
                                     fix="check that it is connected and switched on")
        return CameraError(message)

    def connected(self) -> bool:
        """Whether the camera answers a status request."""
        return bool(self._open().KamvioIsKamvioConnected())

    def last_code(self) -> int:
        """The most recent nonzero result code the library read (unsigned), or 0."""
        return codes.normalise(self._open().KamvioGetLastError())

    # --- listings ---

    def files(self, *, strict: bool = False) -> Listing:
        """Every file on the camera, as camera paths with forward slashes.

        The result is a :class:`Listing` whose ``total`` is the camera's own
        count. The library lists at most 4,437 files; on a card holding more,
        the listing holds the first 4,437, ``truncated`` is true, and this
        warns with :class:`IncompleteListingWarning` (``strict=True``:
        raises :class:`IncompleteListing`). A camera that does not answer
        raises :class:`CameraUnreachable`; ``[]`` means an empty card.
        """
        lib = self._open()
        paths, total, before = self._all_files()
        if total < 0:
            raise CameraError("cannot list the camera's files: the camera sent a count of %d" % total)
        if total == 0:
            # A query that failed reports 0 files just as an empty card does.
            if lib.KamvioGetLastError() != before:
                raise self._failed(before, "cannot list the camera's files")
            self._confirm_empty()
        listing = Listing(paths, total)
        if listing.truncated:
            self._incomplete(listing, strict, "the camera holds %d files; the library could list only %d (its "
                             "reply area holds %d files), so %d are not listed. To reach them, download and erase "
                             "listed files (e.g. `kamvio get --all`, then `kamvio rm --imported`) and list again, "
                             "or list folder by folder with folder()"
                             % (total, len(listing), _MOST_FILES, listing.missing))
        return listing

    def folder(self, path: Union[str, bytes], *, strict: bool = False) -> Listing:
        """The entries of one folder, files and subfolders, as camera paths.

        Each entry is an :class:`Entry`: a ``str`` with ``is_folder`` true
        for a subfolder. The result is a :class:`Listing` whose ``total`` is
        the camera's count for the folder. The library lists at most 255
        entries of a folder; the files beyond them are taken from the
        all-files listing, so a listing falls short only when that one is
        cut too (or subfolders lie beyond the 255). Then ``truncated`` is
        true and this warns with :class:`IncompleteListingWarning`
        (``strict=True``: raises :class:`IncompleteListing`).
        """
        folder = _folder(path)
        listing = self._entries(folder)
        if listing.truncated:
            self._incomplete(listing, strict, "folder %s holds %d entries; the library could list only %d (its "
                             "reply area holds %d entries of a folder and %d files of the card), so %d are not "
                             "listed. To reach them, download and erase or move listed files and list again"
                             % (folder or "/", listing.total, len(listing), _MOST_FOLDER_ENTRIES, _MOST_FILES,
                                listing.missing))
        return listing

    def scan(self, folder: Optional[Union[str, bytes]] = None, *, strict: bool = False) -> Iterator[FileInfo]:
        """Yields the :class:`FileInfo` of every file, in one pass: the whole
        card, or ``folder`` and its subfolders. The listing is taken once at
        the start and warns (or with ``strict`` raises) as :meth:`files` and
        :meth:`folder` do; a file erased meanwhile is left out."""
        if folder is None:
            paths: List[str] = list(self.files(strict=strict))
        else:
            paths = []
            pending = [_folder(folder)]
            while pending:
                for entry in self.folder(pending.pop(0), strict=strict):
                    (pending if entry.is_folder else paths).append(str(entry))
        for path in paths:
            try:
                yield self.info(path)
            except NoSuchFile:
                continue

    def _incomplete(self, listing: Listing, strict: bool, message: str) -> None:
        if strict:
            raise IncompleteListing(message, listing)
        warn_at_caller(message, IncompleteListingWarning)

    def _all_files(self) -> Tuple[List[str], int, int]:
        """One all-files query: the paths listed, the camera's count, and the
        last code from before the query."""
        lib = self._open()
        buffer = ctypes.create_string_buffer(_ALL_FILES_BUFFER)
        count = ctypes.c_int(0)
        before = lib.KamvioGetLastError()
        lib.KamvioGetImageList(ctypes.byref(count), buffer, _ALL_FILES_BUFFER)
        return _listing(buffer, count.value), count.value, before

    def _no_answer(self, why: str) -> CameraUnreachable:
        return CameraUnreachable("cannot list the camera's files: the camera did not answer the listing (%s)" % why,
                                 name="no-answer", meaning="the camera did not answer",
                                 fix="check that it is connected and switched on, and try again")

    def _confirm_empty(self) -> None:
        """Raises unless the card holds no file. The all-files query reports
        0 files alike for an empty card and for a query the camera did not
        answer; the picture count and the folders, whose own query tells its
        failure, tell the two apart."""
        try:
            taken = self.counts().taken
        except CameraUnreachable as error:
            raise self._no_answer("nor a status request") from error
        except CameraError:
            taken = 0  # the camera keeps no count: the folders decide
        if taken:
            raise self._no_answer("yet it counts %d pictures" % taken)
        pending, looked = [""], 0
        while pending and looked < _EMPTY_CARD_PROBES:
            looked += 1
            try:
                names, _ = self._folder_names(pending.pop(0))
            except CameraError as error:
                if error.code is None:
                    raise self._no_answer("nor a folder listing") from error
                return  # a folder the camera refuses to list: nothing more to learn
            for name in names:
                if not self._is_folder(name):
                    raise self._no_answer("yet it holds %s" % name)
                pending.append(name)

    def _folder_names(self, folder: str) -> Tuple[List[str], int]:
        """One folder query: the entries listed as camera paths, and the
        camera's count."""
        lib = self._open()
        # On success the library turns the folder's slashes back into
        # backslashes; on failure it leaves them. A folder sent with a
        # separator in it therefore tells the outcome even when the camera
        # repeats its last code. A trailing one is added where there is room
        # (the camera takes one; the listing then doubles it, harmlessly).
        sent = folder if "/" in folder or len(folder) >= MAX_FOLDER else folder + "/"
        buffer = ctypes.create_string_buffer(_FOLDER_BUFFER)
        count = ctypes.c_int(0)

        def query() -> bool:
            text = writable(sent.encode())
            lib.KamvioGetFileList(text, ctypes.byref(count), buffer, _FOLDER_BUFFER)
            answered = b"\\" in text.value if "/" in sent else True
            return answered and not (count.value == 0 and lib.KamvioGetLastError() != before)

        before = lib.KamvioGetLastError()
        if not query():
            what = "cannot list folder %r" % (folder or "/")
            now = lib.KamvioGetLastError()
            if now != 0 and now != before:
                raise self._failed(before, what)
            if now != 0:
                # The last code did not change: the camera may have repeated
                # it, or not answered at all. Make it differ and ask again.
                if not self._prime(now):
                    raise self._failed(before, what)
                before = lib.KamvioGetLastError()
                failed = not query()
                if failed and lib.KamvioGetLastError() != before:
                    raise self._failed(before, what)
            else:
                failed = True
            if failed:
                if not lib.KamvioIsKamvioConnected():
                    raise self._failed(before, what)
                raise CameraError(what + ": the camera did not answer", name="no-answer",
                                  meaning="the camera did not answer the request",
                                  fix="check the camera, and try again")
        if count.value < 0:
            raise CameraError("cannot list folder %r: the camera sent a count of %d" % (folder or "/", count.value))
        return [_joined(folder, entry.rsplit("/", 1)[-1]) for entry in _listing(buffer, count.value)], count.value

    def _prime(self, code: int) -> bool:
        """Makes the library's last code differ from ``code`` with a request
        that changes nothing and that every camera refuses: a property no
        camera has, else a folder no card holds. False when neither did it
        (the camera does not answer)."""
        lib = self._open()
        number = ctypes.c_uint32(0)
        lib.KamvioGetProperty(writable(b"~~~~"), 0, ctypes.byref(number))
        if lib.KamvioGetLastError() in (code, 0):
            count = ctypes.c_int(0)
            buffer = ctypes.create_string_buffer(64)
            lib.KamvioGetFileList(writable(b"~/~"), ctypes.byref(count), buffer, len(buffer))
        return lib.KamvioGetLastError() not in (code, 0)

    def _is_folder(self, path: str) -> bool:
        """Whether the camera lists ``path`` as a folder; a camera code says
        it does not, no answer raises."""
        if len(path) > MAX_FOLDER:
            return False
        try:
            self._folder_names(path)
        except CameraError as error:
            if error.code is None:
                raise
            return False
        return True

    def _entries(self, folder: str) -> Listing:
        """A folder's entries as :class:`Entry` objects, completed from the
        all-files listing where the folder listing was cut, without a
        warning."""
        names, total = self._folder_names(folder)
        paths, count, _ = self._all_files()
        known = {path.upper(): path for path in paths}
        # A file is in the all-files listing; the rest of a whole listing are
        # folders, of a cut (or failed) one are asked about one by one.
        whole = count > 0 and len(paths) == count
        entries = [Entry(name, False) if name.upper() in known else Entry(name, True) if whole
                   else Entry(name, self._is_folder(name)) for name in names]
        if len(entries) < total:
            have = {entry.upper() for entry in entries}
            key = folder.upper()
            for path in paths:
                parent = path.rsplit("/", 1)[0] if "/" in path else ""
                if parent.upper() == key and path.upper() not in have:
                    entries.append(Entry(_joined(folder, path.rsplit("/", 1)[-1]), False))
        return Listing(entries, total)

    # --- tags and transfer ---

    def size(self, path: Union[str, bytes]) -> int:
        """A file's length in bytes as the camera reports it;
        :class:`NoSuchFile` when the camera has no such file."""
        lib = self._open()
        folder, name = _file(path)
        size = ctypes.c_int(-1)
        before = lib.KamvioGetLastError()
        if not lib.KamvioGetFileSize(writable(folder.encode()), writable(name.encode()), ctypes.byref(size)) \
                or size.value < 0:
            raise self._failed(before, "cannot read the size of %s" % _joined(folder, name))
        # When the camera's listing has no entry for the file, the size query
        # falls back to a download and reports success with a size even for a
        # file the camera does not have; the file's date query tells.
        f = ctypes.c_short
        stamp = [f() for _ in range(7)]
        if not lib.KamvioGetFileTimestamp(writable(folder.encode()), writable(name.encode()),
                                          *[ctypes.byref(v) for v in stamp]):
            error = self._failed(before, "cannot read the size of %s" % _joined(folder, name))
            if isinstance(error, NoSuchFile):
                raise error
        return size.value

    def info(self, path: Union[str, bytes]) -> FileInfo:
        """A file's size, picture tags and capture time; :class:`NoSuchFile`
        when the camera has no such file."""
        lib = self._open()
        folder, name = _file(path)
        label = _joined(folder, name)
        f = ctypes.c_short
        year, month, day, hour, minute, second, weekday = (f(), f(), f(), f(), f(), f(), f())
        before = lib.KamvioGetLastError()
        if not lib.KamvioGetFileTimestamp(writable(folder.encode()), writable(name.encode()), ctypes.byref(year),
                                          ctypes.byref(month), ctypes.byref(day), ctypes.byref(hour),
                                          ctypes.byref(minute), ctypes.byref(second), ctypes.byref(weekday)):
            raise self._failed(before, "cannot read the tags of %s" % label)
        try:
            captured: Optional[_dt.datetime] = _dt.datetime(year.value, month.value, day.value, hour.value,
                                                            minute.value, second.value)
        except ValueError:
            captured = None
        i = ctypes.c_int
        height, width, row, pixel, number = i(), i(), i(), i(), i()
        before = lib.KamvioGetLastError()
        w: Optional[int] = None
        h: Optional[int] = None
        n: Optional[int] = None
        if lib.KamvioGetImageInfo(writable(folder.encode()), writable(name.encode()), ctypes.byref(height),
                                  ctypes.byref(width), ctypes.byref(row), ctypes.byref(pixel),
                                  ctypes.byref(number)):
            w, h, n = width.value, height.value, number.value
        else:
            error = self._failed(before, "cannot read the picture tags of %s" % label)
            if error.name != "not-an-image":
                raise error
        return FileInfo(label, self.size(label), w, h, n, captured)

    @overload
    def download(self, path: Union[str, bytes], to: None = ..., *, progress: Progress = ...,
                 overwrite: bool = ...) -> bytes: ...

    @overload
    def download(self, path: Union[str, bytes], to: PathLike, *, progress: Progress = ...,
                 overwrite: bool = ...) -> Path: ...

    @overload
    def download(self, path: Union[str, bytes], to: BinaryIO, *, progress: Progress = ...,
                 overwrite: bool = ...) -> BinaryIO: ...

    def download(self, path: Union[str, bytes], to: Optional[Union[PathLike, BinaryIO]] = None, *,
                 progress: Progress = None, overwrite: bool = False) -> Union[bytes, Path, BinaryIO]:
        """Downloads a file: its bytes, or with ``to`` where it was written.

        ``to`` names a file, or an existing folder to save under the camera's
        name. The file is written to a temporary file beside it and renamed
        into place, so it is never left half-written; an existing file is
        kept unless ``overwrite`` is true. ``to`` may also be a binary file
        object (anything with ``write``: an open file, ``io.BytesIO``,
        ``sys.stdout.buffer``): the whole file is written to it once the
        download has succeeded, nothing on failure, and it is returned.
        ``progress`` receives the percentage done after each block.
        """
        lib = self._open()
        folder, name = _file(path)
        label = _joined(folder, name)
        target: Optional[Path] = None
        stream: Optional[BinaryIO] = None
        if to is not None and hasattr(to, "write"):
            stream = to  # type: ignore[assignment]
        elif to is not None:
            target = Path(to)  # type: ignore[arg-type]
            if target.is_dir():
                if name.startswith("."):
                    raise ValueError("refusing to save %s under a hidden name" % label)
                target = target / name
            if target.exists() and not overwrite:
                raise FileExistsError("%s exists (pass overwrite=True to replace it)" % target)
        # Taken before the size query: for a missing file that query's own
        # fallback download reads the camera's code first.
        before = lib.KamvioGetLastError()
        capacity = self.size(label)
        data = b""
        if capacity > 0:
            data = self._download(lib, folder, name, label, capacity, progress, before)
        if stream is not None:
            stream.write(data)
            return stream
        if target is None:
            return data
        # The capture time as the file's time, as kamvio get gives it.
        captured = self._captured(folder, name)
        return _write_atomically(target, data, overwrite, captured.timestamp() if captured is not None else None)

    def _captured(self, folder: str, name: str) -> Optional[_dt.datetime]:
        """The capture time the camera keeps for a file, read as local time;
        ``None`` when it gives none or no valid one."""
        lib = self._open()
        stamp = [ctypes.c_short() for _ in range(7)]
        if not lib.KamvioGetFileTimestamp(writable(folder.encode()), writable(name.encode()),
                                          *[ctypes.byref(v) for v in stamp]):
            return None
        try:
            return _dt.datetime(*[v.value for v in stamp[:6]])
        except ValueError:
            return None

    def _download(self, lib: ctypes.CDLL, folder: str, name: str, label: str, capacity: int,
                  progress: Progress, before: int) -> bytes:
        # The size query normally gives the right size; a file that grew
        # comes back with its new total and nothing stored, so try again.
        for _ in range(3):
            buffer = ctypes.create_string_buffer(capacity)
            size = ctypes.c_int(capacity)
            bridge = _ProgressBridge(progress)
            folder_text, name_text = writable(folder.encode()), writable(name.encode())
            ok = self._interruptible(lambda: lib.KamvioGetImage(0, folder_text, name_text, buffer,
                                                                ctypes.byref(size), None, None, bridge.thunk))
            bridge.reraise()
            if not ok:
                raise self._failed(before, "cannot download %s" % label)
            if size.value < 0:
                raise CameraError("the camera reported a negative size for %s" % label)
            if size.value <= capacity:
                return buffer.raw[:size.value]
            capacity = size.value
        raise CameraError("the size of %s kept changing during the download" % label)

    def thumbnail(self, path: Union[str, bytes], *, progress: Progress = None) -> Thumbnail:
        """A file's thumbnail as RGB pixels."""
        lib = self._open()
        folder, name = _file(path)
        label = _joined(folder, name)
        # One download: the buffer starts at a common thumbnail size, and a
        # larger thumbnail (the download then reports its dimensions and keeps
        # nothing) is fetched once more at its own size. Asking for the size
        # first would cost a whole download too.
        capacity = _THUMBNAIL_FIRST_TRY
        for attempt in (0, 1):
            buffer = ctypes.create_string_buffer(capacity)
            size, got_h, got_w = ctypes.c_int(capacity), ctypes.c_int(0), ctypes.c_int(0)
            bridge = _ProgressBridge(progress)
            before = lib.KamvioGetLastError()
            ok = lib.KamvioGetImage(1, writable(folder.encode()), writable(name.encode()), buffer,
                                    ctypes.byref(size), ctypes.byref(got_h), ctypes.byref(got_w), bridge.thunk)
            bridge.reraise()
            width, height = got_w.value, got_h.value
            sane = 0 < width <= _MAX_THUMBNAIL_SIDE and 0 < height <= _MAX_THUMBNAIL_SIDE
            # Samples arrive at 2 bytes a pixel and become 3; a 54-pixel row grows to 56.
            needed = max(2 * width * height, 3 * (56 if width == 54 else width) * height) if sane else 0
            if not ok and sane and attempt == 0 and (needed > capacity or size.value > capacity):
                capacity = max(needed, size.value)
                continue
            break
        if not sane and (ok or width or height):
            raise CameraError("the camera reported a %dx%d thumbnail for %s" % (width, height, label))
        if not ok:
            raise self._failed(before, "cannot download the thumbnail of %s" % label)
        if 3 * width * height != size.value or size.value > capacity:
            raise CameraError("the camera sent an inconsistent thumbnail for %s" % label)
        bgr = buffer.raw[:size.value]
        rgb = bytearray(len(bgr))
        rgb[0::3], rgb[1::3], rgb[2::3] = bgr[2::3], bgr[1::3], bgr[0::3]
        return Thumbnail(width, height, bytes(rgb))

    def upload(self, local: PathLike, folder: Union[str, bytes], name: Optional[Union[str, bytes]] = None, *,
               progress: Progress = None, overwrite: bool = False) -> str:
        """Stores a local file on the camera and returns its camera path.

        The library sends folder and name in upper case. ``name`` defaults to the local
        file's name. A file of that name already in the folder is kept unless
        ``overwrite`` is true. An empty file is refused: the camera cannot
        store one.
        """
        lib = self._open()
        # The library upper-cases folder and name before sending them.
        target_folder = _folder(folder).upper()
        target_name = _name(name if name is not None else Path(local).name).upper()
        label = _joined(target_folder, target_name)
        data = Path(local).read_bytes()
        if not data:
            raise ValueError("%s is empty; the camera cannot store an empty file" % local)
        if len(data) > _INT_MAX:
            raise ValueError("%s is larger than the camera's 2 GiB limit" % local)
        if not overwrite and self._exists(target_folder, target_name):
            raise FileExistsError("%s exists on the camera (pass overwrite=True to replace it)" % label)
        bridge = _ProgressBridge(progress)
        before = lib.KamvioGetLastError()
        result = lib.KamvioStoreFile(writable(target_folder.encode()), writable(target_name.encode()), data,
                                     len(data), bridge.thunk)
        bridge.reraise()
        if result == 0:
            raise self._failed(before, "cannot store %s" % label)
        if result != 1:
            raise error_for("the camera refused %s" % label, result)
        return label

    def _exists(self, folder: str, name: str) -> bool:
        """Whether the folder holds a file or folder of that name, also in a
        folder too large to list whole; a missing folder raises."""
        listing = self._entries(folder)
        label = _joined(folder, name).upper()
        if any(entry.upper() == label for entry in listing):
            return True
        if not listing.truncated:
            return False
        try:
            self.info(_joined(folder, name))
        except NoSuchFile:
            return self._is_folder(_joined(folder, name))
        return True

    def erase(self, path: Union[str, bytes]) -> None:
        """Erases a file; raises unless the camera reports it erased."""
        lib = self._open()
        folder, name = _file(path)
        result = lib.KamvioEraseFile(writable(folder.encode()), writable(name.encode()))
        if result != 0:
            raise error_for("cannot erase %s" % _joined(folder, name), result)

    # --- properties and capture ---

    # From here on the class body's name "property" is this method, not the
    # builtin: properties of Camera are declared above.
    @overload
    def property(self, name: str, *, text: Literal[False] = ...) -> int: ...

    @overload
    def property(self, name: str, *, text: Literal[True]) -> str: ...

    def property(self, name: str, *, text: bool = False) -> Union[int, str]:
        """Reads a four-letter property: a number, or with ``text`` its text."""
        lib = self._open()
        encoded = _property_name(name)
        before = lib.KamvioGetLastError()
        if text:
            buffer = ctypes.create_string_buffer(_PROPERTY_TEXT)
            ok = lib.KamvioGetProperty(writable(encoded), 1, buffer)
            value: Union[int, str] = buffer.value.decode("latin-1")
        else:
            number = ctypes.c_uint32(0)
            ok = lib.KamvioGetProperty(writable(encoded), 0, ctypes.byref(number))
            value = number.value
        # A reply that carries a code with its payload still counts as read.
        if not ok or lib.KamvioGetLastError() != before:
            raise self._failed(before, "cannot read property %r" % name)
        return value

    def set_property(self, name: str, value: Union[int, str, bytes]) -> None:
        """Writes a property: an int in number form (0 to 2**32 - 1), text or
        bytes in block form (at most 32 bytes)."""
        lib = self._open()
        encoded = _property_name(name)
        if isinstance(value, bool) or not isinstance(value, (int, str, bytes)):
            raise TypeError("a property value is an int, str or bytes, not %s" % type(value).__name__)
        if isinstance(value, int):
            if not 0 <= value <= 0xFFFFFFFF:
                raise ValueError("property value %d is outside 0 to 2**32 - 1" % value)
            number = ctypes.c_uint32(value)
            before = lib.KamvioGetLastError()
            ok = lib.KamvioSetProperty(writable(encoded), 0, ctypes.byref(number), 0)
        else:
            block = value.encode("latin-1") if isinstance(value, str) else value
            if len(block) > MAX_PROPERTY_BLOCK:
                raise ValueError("property value of %d bytes; at most %d fit" % (len(block), MAX_PROPERTY_BLOCK))
            before = lib.KamvioGetLastError()
            ok = lib.KamvioSetProperty(writable(encoded), 1, writable(block), len(block))
        if not ok:
            raise self._failed(before, "cannot set property %r" % name)

    def counts(self) -> Counts:
        """Pictures taken, and pictures that still fit."""
        lib = self._open()
        unset = 0xFFFFFFFF
        first, second = ctypes.c_uint(unset), ctypes.c_uint(unset)
        before = lib.KamvioGetLastError()
        result = lib.KamvioPicturesTaken(ctypes.byref(first), ctypes.byref(second))
        # The counts are left alone on failure; a second count of 0 returns 0 too.
        if result == 0 and second.value == unset:
            raise self._failed(before, "cannot read the picture counts")
        return Counts(first.value, second.value)

    def capture(self) -> str:
        """Makes the camera take a picture and returns the new file's path."""
        lib = self._open()
        existing = set(self._all_files()[0])
        before = lib.KamvioGetLastError()
        if lib.KamvioTakePictureSeq() != 1:
            raise self._failed(before, "the camera did not take a picture")
        listed, total, _ = self._all_files()
        new = [path for path in listed if path not in existing]
        if not new:
            raise CameraError("the camera took a picture but lists no new file" +
                              (" (the card holds %d files, more than the %d the library can list)"
                               % (total, _MOST_FILES) if total > len(listed) else ""))
        return new[-1]


def _property_name(name: str) -> bytes:
    text = _ascii(name, "property name")
    if len(text) != PROPERTY_NAME:
        raise ValueError("property name %r must be exactly %d characters" % (text, PROPERTY_NAME))
    return text.encode()
