# SPDX-License-Identifier: MIT
"""Local file helpers: a whole-or-nothing write, and the process's umask.

Exports: :func:`write_atomically` (a file written beside its target, synced
and renamed or linked into place, never left half-written or replaced
unasked) and :func:`umask`.
"""
from __future__ import annotations

import os
import tempfile
from pathlib import Path
from typing import Optional

__all__ = ["write_atomically", "umask"]


def umask() -> int:
    """The process's umask, read without changing it where the system tells
    (Linux), else by setting and restoring it."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def write_atomically(target: Path, data: bytes, overwrite: bool, mtime: Optional[float] = None) -> Path:
    """Writes ``data`` to a temporary file beside ``target`` and renames it
    into place, so ``target`` is never left half-written. The file gets the
    mode a new file gets (0666 less the umask; the temporary file is 0600)
    and, when given, ``mtime`` as its modification time, as ``kamvio get``
    does."""
    if target.exists() and not overwrite:
        raise FileExistsError("%s exists (pass overwrite=True to replace it)" % target)
    directory = target.parent if str(target.parent) else Path(".")
    fd, temporary = tempfile.mkstemp(prefix="." + target.name + ".", suffix=".part", dir=str(directory))
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        # By path, not by descriptor: Windows has neither fchmod nor utime on one.
        os.chmod(temporary, 0o666 & ~umask())
        if mtime is not None:
            os.utime(temporary, (mtime, mtime))
        if overwrite:
            os.replace(temporary, target)
        else:
            # link() refuses an existing target, so a file that appeared
            # meanwhile is not replaced either. A file system without hard
            # links gets the check above and a rename.
            try:
                os.link(temporary, target)
                os.unlink(temporary)
            except FileExistsError:
                raise FileExistsError("%s exists (pass overwrite=True to replace it)" % target) from None
            except OSError:
                if target.exists():
                    raise FileExistsError("%s exists (pass overwrite=True to replace it)" % target) from None
                os.replace(temporary, target)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise
    return target
