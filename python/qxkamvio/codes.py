# SPDX-License-Identifier: MIT
"""Names and meanings of the camera's result codes.

The table is ``result-codes.tsv``, the same file the ``kamvio`` tool is
built from (``share/result-codes.tsv`` in the source tree); the package
ships a copy of it, made when the package is built or installed.

Exports: :class:`ResultCode`, :func:`lookup`, :func:`table`, :func:`normalise`.
"""
from __future__ import annotations

from pathlib import Path
from typing import Dict, NamedTuple, Optional

__all__ = ["ResultCode", "lookup", "table", "normalise"]

TABLE_FILE = "result-codes.tsv"


class ResultCode(NamedTuple):
    """One row of the table: the code, its short name and what it means."""

    code: int
    name: str
    meaning: str


_table: Optional[Dict[int, ResultCode]] = None


def _table_path() -> Path:
    here = Path(__file__).resolve().parent
    shipped = here / TABLE_FILE
    if shipped.exists():
        return shipped
    # Running straight from a source checkout (python/qxkamvio).
    return here.parent.parent / "share" / TABLE_FILE


def parse(text: str) -> Dict[int, ResultCode]:
    """Parses the table's text: ``code<TAB>name<TAB>meaning`` lines, ``#`` comments."""
    rows: Dict[int, ResultCode] = {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != 3:
            raise ValueError("%s line %d: expected code, name and meaning separated by tabs"
                             % (TABLE_FILE, number))
        code = int(fields[0], 0)
        rows[code] = ResultCode(code, fields[1], fields[2])
    return rows


def table() -> Dict[int, ResultCode]:
    """Every known code, read from the shipped table on first use."""
    global _table
    if _table is None:
        _table = parse(_table_path().read_text(encoding="utf-8"))
    return _table


def normalise(code: int) -> int:
    """The library hands camera codes back sign-extended from 16 bits
    (0x8001 comes back as -32767); the table lists them unsigned."""
    return code & 0xFFFF if -0x8000 <= code < 0 else code


def lookup(code: int) -> ResultCode:
    """The table's row for ``code``, or a row named ``camera-code`` for one
    the table does not know."""
    code = normalise(code)
    row = table().get(code)
    if row is None:
        return ResultCode(code, "camera-code", "the camera reported code 0x%04X" % code)
    return row
