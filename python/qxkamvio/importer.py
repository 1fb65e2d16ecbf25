# SPDX-License-Identifier: MIT
"""The card's import as a Python call: :func:`import_card`.

The import keeps promises that took care to get right (presence by size,
capture time and the ledger's checksum; ``NAME~1.EXT`` for a different file
under a taken name; the ledger ``DIR/.kamvio/imported.jsonl``; one import
per folder at a time; nothing half-written; a full disk or a camera that
stops answering stops the batch). They live in one place, ``kamvio get
--all``, so this runs that command and hands back what it reported: the
same files, the same ledger, whichever way the import was started.

Exports: :class:`ImportResult`, :func:`import_card`, :func:`find_tool`.
"""
from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Union

from .errors import CameraUnreachable, error_for

__all__ = ["ImportResult", "import_card", "find_tool"]

_TOOL = "kamvio.exe" if os.name == "nt" else "kamvio"


def find_tool() -> str:
    """The path of the ``kamvio`` tool: ``$KAMVIO_CLI``, this build's or
    installation's, else the one on ``PATH``; :class:`FileNotFoundError`
    if none (Debian: the ``kamvio`` package)."""
    explicit = os.environ.get("KAMVIO_CLI")
    if explicit:
        return explicit
    here = Path(__file__).resolve().parent
    try:
        from . import _paths
        base = here.joinpath(*([".."] * _paths.PREFIX_LEVELS)) if _paths.PREFIX_LEVELS else Path("/")
        place = base / getattr(_paths, "TOOL_DIR", "") / _TOOL
        if place.is_file() and os.access(str(place), os.X_OK):
            return str(place.resolve())
    except ImportError:
        pass
    found = shutil.which(_TOOL)
    if found:
        return found
    raise FileNotFoundError("%s not found: the import needs the kamvio tool (Debian: package kamvio), or set "
                            "KAMVIO_CLI to its path" % _TOOL)


@dataclass
class ImportResult:
    """What an import did. ``saved`` and ``skipped`` are the events of each
    file (``camera``, ``local``, ...), ``errors`` the failures (``name``,
    ``message``, ``fix``, ``code``); ``stopped`` names why the batch ended
    early (``"disk-full"``, ``"camera-gone"``, ...), ``None`` when it ran to
    its end; ``not_listed`` counts the camera's files no listing or search
    reached. ``ok`` is true when every file is there and nothing failed."""

    imported: int = 0
    skipped: int = 0
    failed: int = 0
    interrupted: bool = False
    stopped: Optional[str] = None
    camera_files: int = 0
    not_listed: int = 0
    saved: List[Dict[str, Any]] = field(default_factory=list)
    skipped_files: List[Dict[str, Any]] = field(default_factory=list)
    errors: List[Dict[str, Any]] = field(default_factory=list)
    exit_code: int = 0

    @property
    def ok(self) -> bool:
        return self.exit_code == 0


def import_card(output: Union[str, "os.PathLike[str]"], *, device: Optional[Union[str, "os.PathLike[str]"]] = None,
                new: bool = False, filename: Optional[str] = None, force: bool = False,
                timeout: Optional[float] = None,
                on_event: Optional[Callable[[Dict[str, Any]], Any]] = None) -> ImportResult:
    """Imports the whole card into ``output``, as ``kamvio get --all -o
    OUTPUT`` does: ``new`` takes only files the ledger has not seen,
    ``filename`` is the local name pattern (``"%Y/%m/%d/%f.%C"``), ``force``
    replaces local files, ``timeout`` bounds each read of a silent camera.
    ``device`` is the camera's device path (``None``: as ``kamvio`` chooses).
    ``on_event`` receives each event as it comes (``{"type": "saved", ...}``).

    A Camera open in this process may stay open: the camera lock is taken
    per request. Raises ``ValueError`` for arguments the tool refuses,
    :class:`CameraUnreachable` when the camera cannot be reached, and
    ``KeyboardInterrupt`` after Ctrl+C, once the file in flight is kept;
    anything else is in the result."""
    command = [find_tool(), "--json"]
    if device is not None:
        command += ["--device", os.fspath(device)]
    if timeout is not None:
        command += ["--timeout", repr(float(timeout))]
    command += ["get", "--all", "-o", os.fspath(output)]
    if new:
        command.append("--new")
    if filename is not None:
        command += ["--filename", filename]
    if force:
        command.append("--force")
    result = ImportResult()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                             text=True, encoding="utf-8")
    interrupted = False
    try:
        assert child.stdout is not None
        for line in child.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            _take(result, event)
            if on_event is not None:
                on_event(event)
    except KeyboardInterrupt:
        # The tool stops after the file in flight and reports it; Ctrl+C at
        # a terminal reached it already, a signal sent to us alone did not.
        interrupted = True
        child.send_signal(signal.SIGINT if os.name != "nt" else signal.CTRL_C_EVENT)
        assert child.stdout is not None
        for line in child.stdout:
            try:
                _take(result, json.loads(line))
            except ValueError:
                continue
    stderr = child.stderr.read() if child.stderr is not None else ""
    result.exit_code = child.wait()
    if interrupted or result.exit_code == 130:
        raise KeyboardInterrupt
    if result.exit_code == 2:
        raise ValueError(_message(result, stderr))
    if result.exit_code == 3:
        last = result.errors[-1] if result.errors else {}
        raise error_for("cannot import: " + _message(result, stderr), last.get("code"), name=last.get("name"),
                        meaning=last.get("message"), fix=last.get("fix") or "", default=CameraUnreachable)
    return result


def _take(result: ImportResult, event: Dict[str, Any]) -> None:
    kind = event.get("type")
    if kind == "saved":
        result.saved.append(event)
    elif kind == "skipped":
        result.skipped_files.append(event)
    elif kind == "error":
        result.errors.append(event)
    elif kind == "summary":
        result.imported = event.get("imported", 0)
        result.skipped = event.get("skipped", 0)
        result.failed = event.get("failed", 0)
        result.interrupted = bool(event.get("interrupted"))
        result.stopped = event.get("stopped")
        result.camera_files = event.get("camera_files", 0)
        result.not_listed = event.get("not_listed", 0)


def _message(result: ImportResult, stderr: str) -> str:
    if result.errors:
        return str(result.errors[-1].get("message", ""))
    return stderr.strip() or "the import failed"
