# SPDX-License-Identifier: MIT
"""The bridge from a Python progress callable to the library's progress
callback, for one call.

Exports: :data:`Progress` (the type a method's ``progress`` argument takes)
and :class:`ProgressBridge`.
"""
from __future__ import annotations

from typing import Any, Callable, Optional

from ._library import ProgressCallback

__all__ = ["Progress", "ProgressBridge"]

Progress = Optional[Callable[[int], Any]]


class ProgressBridge:
    """A Python callable made into the library's progress callback for one
    call. The ctypes thunk lives as long as this object, which the method
    keeps for the call; an exception raised by the callable is kept and
    raised again after the call (it cannot cross the library)."""

    def __init__(self, progress: Progress) -> None:
        self.progress = progress
        self.error: Optional[BaseException] = None
        self.thunk = ProgressCallback(self._call) if progress is not None else ProgressCallback()

    def _call(self, percent: int) -> None:
        if self.error is None and self.progress is not None:
            try:
                self.progress(percent)
            except BaseException as error:  # noqa: B902 - re-raised after the call
                self.error = error

    def reraise(self) -> None:
        if self.error is not None:
            raise self.error
