# SPDX-License-Identifier: MIT
"""Where the installed library, virtual camera and kamvio are (Debian packages).

The library lies in the multiarch folder of the interpreter's own
architecture, so one arch-independent package serves them all.
"""
import sysconfig

PREFIX_LEVELS = 0
LIBRARY_DIR = "usr/lib/" + (sysconfig.get_config_var("MULTIARCH") or "")
CAMERA_DIR = "usr/bin"
TOOL_DIR = "usr/bin"
