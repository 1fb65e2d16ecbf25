#!/bin/sh
# SPDX-License-Identifier: MIT
# kamvio against the camera on the guest's USB bus: devices, ls, get --all,
# put, rm, each checked byte for byte against the card folder.
set -eu
card=/tmp/cli-card
rm -rf "$card" /tmp/cli-out /tmp/cli-up
mkdir -p "$card/DCIM/100KAMVI" /tmp/cli-out /tmp/cli-up
# A file of 1 MiB + 488 bytes (a last block that is not whole packets) and a small one.
head -c 1049064 /dev/urandom >"$card/DCIM/100KAMVI/BIG.BIN"
head -c 1000 /dev/urandom >"$card/DCIM/100KAMVI/SMALL.BIN"
kamvio-gadget.sh start "$card" --mhbs 65536
kamvio-gadget.sh node >/dev/null
step() { echo "kamvio $*"; }

step devices
kamvio devices | tee /tmp/cli-devices
grep -q 'usb:' /tmp/cli-devices
step ls
kamvio --device usb: ls | tee /tmp/cli-ls
grep -q BIG.BIN /tmp/cli-ls && grep -q SMALL.BIN /tmp/cli-ls
step get --all
kamvio --device usb: -q get --all -o /tmp/cli-out
cmp /tmp/cli-out/DCIM/100KAMVI/BIG.BIN "$card/DCIM/100KAMVI/BIG.BIN"
cmp /tmp/cli-out/DCIM/100KAMVI/SMALL.BIN "$card/DCIM/100KAMVI/SMALL.BIN"
step put
head -c 300000 /dev/urandom >/tmp/cli-up/UP.BIN
kamvio --device usb: -q put /tmp/cli-up/UP.BIN DCIM/100KAMVI
cmp /tmp/cli-up/UP.BIN "$card/DCIM/100KAMVI/UP.BIN"
step rm
kamvio --device usb: rm DCIM/100KAMVI/UP.BIN
[ ! -e "$card/DCIM/100KAMVI/UP.BIN" ]
echo "kamvio: every command worked"
