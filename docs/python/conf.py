# SPDX-License-Identifier: MIT
# The Python reference, from the package's docstrings (Sphinx autodoc):
#   python3 -m sphinx -W -b html docs/python build/docs/python
# The package is imported from python/ of this tree; nothing loads the
# shared library until a camera is opened, so no build is needed.
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))

project = "qxkamvio"
extensions = ["sphinx.ext.autodoc"]
autodoc_member_order = "bysource"
autodoc_typehints = "description"
html_theme = "alabaster"
exclude_patterns = []
