# SPDX-License-Identifier: MIT
"""Adds the line "SPDX-License-Identifier: MIT" to the opening of every
source file of the checkout that lacks it: C and C++ files, Python, shell
and CMake files, and the scripts without a suffix listed below. It goes
after a #! line or a shellcheck shell= directive, so both keep working.

    python3 scripts/spdx-lines.py [--check]   --check: list the files that
                                              lack it and exit 1, change nothing
"""
import os
import subprocess
import sys

SCRIPTS = {".ci/run", "debian/rules", "debian/tests/consumers", "debian/tests/python",
           "debian/tests/virtual-camera"}
LINE = "SPDX-License-Identifier: MIT"


def comment_for(path):
    name = os.path.basename(path)
    suffix = os.path.splitext(name)[1]
    if suffix in (".cpp", ".h", ".hpp", ".c"):
        return "// " + LINE + "\n"
    if suffix in (".py", ".sh", ".cmake") or name == "CMakeLists.txt" or path in SCRIPTS:
        return "# " + LINE + "\n"
    return None


def main(check):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    files = subprocess.run(["git", "-C", root, "ls-files"], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    lacking = []
    for path in files:
        line = comment_for(path)
        full = os.path.join(root, path)
        if line is None or not os.path.isfile(full):
            continue
        with open(full, encoding="utf-8") as f:
            text = f.read()
        if LINE in text[:500]:
            continue
        lacking.append(path)
        if check:
            continue
        lines = text.splitlines(keepends=True)
        at = 0
        while at < len(lines) and lines[at].startswith(("#!", "# shellcheck shell=")):
            at += 1
        lines.insert(at, line)
        with open(full, "w", encoding="utf-8") as f:
            f.write("".join(lines))
    if check and lacking:
        print("\n".join(lacking))
        return 1
    print("%d files %s" % (len(lacking), "lack the line" if check else "given the line"))
    return 0


if __name__ == "__main__":
    sys.exit(main("--check" in sys.argv[1:]))
