# SPDX-License-Identifier: MIT
"""Packaging of the qxkamvio Python package (pure Python, no compiler).

``pip install --no-build-isolation ./python`` works with Debian's
python3-setuptools. The camera result code table is copied in from
``../share`` at build time, so the package ships the same table the
``kamvio`` tool is built from.
"""
import shutil
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
TABLE = "result-codes.tsv"


class BuildWithTable(build_py):
    """Adds the shared result code table to the built package."""

    def run(self):
        super().run()
        source = HERE.parent / "share" / TABLE
        shipped = HERE / "qxkamvio" / TABLE
        if source.exists():
            table = source
        elif shipped.exists():  # an sdist that already carries it
            table = shipped
        else:
            raise SystemExit("qxkamvio: %s not found in ../share" % TABLE)
        target = Path(self.build_lib) / "qxkamvio" / TABLE
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(str(table), str(target))


setup(
    name="qxkamvio",
    version="1.0.0",
    description="Python interface to a USB still camera through the QxKamvio library",
    packages=["qxkamvio"],
    package_data={"qxkamvio": ["py.typed"]},
    python_requires=">=3.7",
    cmdclass={"build_py": BuildWithTable},
    zip_safe=False,
)
