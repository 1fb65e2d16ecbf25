# SPDX-License-Identifier: MIT
"""Checks the resources of a Windows program or DLL, from its .rsrc section
(dumped by objcopy --dump-section .rsrc=FILE):

    python3 pe-resources.py RSRC VERSION exe|dll

VERSIONINFO: the fixed file and product versions and the FileVersion and
ProductVersion strings are VERSION (major.minor.patch); an exe also carries
the manifest (asInvoker, UTF-8 ANSI code page, long paths). Prints what it
found, or why not and exits 1.
"""
import struct
import sys


def main(rsrc, version, kind):
    data = open(rsrc, "rb").read()
    problems = []
    major, minor, patch = (int(x) for x in version.split("."))
    fixed = data.find(struct.pack("<I", 0xFEEF04BD))
    if fixed < 0:
        problems.append("no VERSIONINFO (no VS_FIXEDFILEINFO)")
    else:
        _, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", data, fixed)
        want = ((major << 16) | minor, patch << 16)
        if (file_ms, file_ls) != want or (product_ms, product_ls) != want:
            problems.append("VERSIONINFO's fixed versions are not %s.0" % version)
    for key in ("FileVersion", "ProductVersion"):
        entry = (key + "\0").encode("utf-16-le")
        at = data.find(entry)
        if at < 0:
            problems.append("no %s string" % key)
            continue
        at += len(entry)
        at += (-at) % 4  # the value is aligned on 32 bits
        value = data[at:at + 2 * (len(version) + 1)].decode("utf-16-le", "replace")
        if value != version + "\0":
            problems.append("%s is %r, not %s" % (key, value.rstrip("\0"), version))
    if kind == "exe":
        for needle in (b'level="asInvoker"', b">UTF-8</activeCodePage>", b">true</longPathAware>"):
            if needle not in data:
                problems.append("the manifest lacks %s" % needle.decode())
    if problems:
        print("; ".join(problems))
        return 1
    print("VERSIONINFO %s%s" % (version, ", manifest (asInvoker, UTF-8, long paths)" if kind == "exe" else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
