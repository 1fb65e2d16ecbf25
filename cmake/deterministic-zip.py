# SPDX-License-Identifier: MIT
"""Packs a folder into a zip archive whose bytes depend only on the files.

    python3 deterministic-zip.py ARCHIVE BASE FOLDER

FOLDER (under BASE) is stored with its path from BASE: entries sorted by
name, files only, every date SOURCE_DATE_EPOCH (UTC; default 1980-01-01,
the earliest a zip can hold), modes 0755 for programs and DLLs and 0644
for the rest whatever the umask was, no owner, no access or change times
(cmake -E tar stores local time and the files' access times).
"""
import os
import sys
import time
import zipfile

ZIP_EPOCH = 315532800  # 1980-01-01T00:00:00Z


def main(archive, base, folder):
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", ZIP_EPOCH)), ZIP_EPOCH)
    date_time = time.gmtime(epoch)[:6]
    names = []
    for parent, dirs, files in os.walk(os.path.join(base, folder)):
        dirs.sort()
        for name in files:
            names.append(os.path.relpath(os.path.join(parent, name), base).replace(os.sep, "/"))
    names.sort()
    partial = archive + ".part"
    with zipfile.ZipFile(partial, "w") as out:
        for name in names:
            info = zipfile.ZipInfo(name, date_time)
            info.create_system = 3  # Unix, for the modes below
            executable = name.lower().endswith((".exe", ".dll"))
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(base, name), "rb") as f:
                out.writestr(info, f.read(), compresslevel=9)
    os.replace(partial, archive)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: deterministic-zip.py ARCHIVE BASE FOLDER")
    main(*sys.argv[1:])
