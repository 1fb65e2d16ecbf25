# SPDX-License-Identifier: MIT
"""A Python program on the camera beside the tools (side.sh): lists the
card through the qxkamvio package and downloads files of it, again and
again, each checked byte for byte against the card folder.

    python3 side.py DEVICE CARD ROUNDS
"""
import sys

from qxkamvio import Camera


def main() -> int:
    device, card, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    names = ["MID.BIN", "S3.BIN", "S29.BIN"]
    with Camera(device) as camera:
        for _ in range(rounds):
            listing = camera.files()
            for name in names + ["BIG.BIN"]:
                if "DCIM/100KAMVI/" + name not in listing:
                    print("python: the listing misses %s: %s" % (name, list(listing)))
                    return 1
            for name in names:
                got = camera.download("DCIM/100KAMVI/" + name)
                with open(card + "/DCIM/100KAMVI/" + name, "rb") as f:
                    if got != f.read():
                        print("python: %s differs from the card's" % name)
                        return 1
    print("python: %d rounds of a listing and %d downloads, every byte right" % (rounds, len(names)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
