#!/bin/sh
# SPDX-License-Identifier: MIT
# kamvio-gadget.sh: makes this Linux machine a USB camera with kamvio-camera
# --functionfs, on a board with a USB device controller (an OTG port) or on
# dummy_udc in a test kernel. Needs root, configfs and the usb_f_fs module
# (modprobe libcomposite usb_f_fs; for a test: modprobe dummy_hcd).
#
#   kamvio-gadget.sh start CARD [kamvio-camera options]
#       sets up the gadget (configfs "kamvio", one FunctionFS function),
#       starts the camera on CARD and binds the gadget to the UDC
#   kamvio-gadget.sh node       (the USB host on this same machine, as with
#       dummy_hcd) waits until the camera is enumerated and prints its
#       /dev/bus/usb/BBB/DDD
#   kamvio-gadget.sh unbind | bind
#       pulls the camera off the bus / plugs it in again
#   kamvio-gadget.sh stop       unbinds and ends the camera
#   kamvio-gadget.sh remove     stop, then removes the gadget from configfs
#
# Environment: KAMVIO_CAMERA (the program; default kamvio-camera on PATH),
# KAMVIO_UDC (default: the first in /sys/class/udc), KAMVIO_GADGET_VID and
# KAMVIO_GADGET_PID (default 0x1d6b 0x0104), KAMVIO_GADGET_SERIAL (KV0001),
# KAMVIO_GADGET_LOG (the camera's standard error; default /dev/null).
set -eu

CONFIGFS=/sys/kernel/config
G=$CONFIGFS/usb_gadget/kamvio
FFS=/dev/ffs-kamvio
PIDFILE=/run/kamvio-gadget.pid
VID=${KAMVIO_GADGET_VID:-0x1d6b}
PID=${KAMVIO_GADGET_PID:-0x0104}

die() { echo "kamvio-gadget: $*" >&2; exit 1; }

# Waits up to $1 tenths of a second for the command that follows to succeed.
wait_for() {
	n=$1
	shift
	while ! "$@"; do
		n=$((n - 1))
		[ "$n" -gt 0 ] || return 1
		sleep 0.1
	done
}

setup() {
	grep -q " $CONFIGFS configfs" /proc/mounts || mount -t configfs none "$CONFIGFS" ||
		die "no configfs (modprobe libcomposite)"
	[ -d "$G" ] && return 0
	mkdir "$G" || die "cannot make $G (modprobe libcomposite)"
	echo "$VID" >"$G/idVendor"
	echo "$PID" >"$G/idProduct"
	echo 0x0100 >"$G/bcdDevice"
	echo 0x0200 >"$G/bcdUSB"
	mkdir "$G/strings/0x409"
	echo "${KAMVIO_GADGET_SERIAL:-KV0001}" >"$G/strings/0x409/serialnumber"
	echo "Kamvio" >"$G/strings/0x409/manufacturer"
	echo "Kamvio Virtual Camera" >"$G/strings/0x409/product"
	mkdir "$G/configs/c.1" "$G/configs/c.1/strings/0x409"
	echo "camera" >"$G/configs/c.1/strings/0x409/configuration"
	echo 100 >"$G/configs/c.1/MaxPower"
	# The mount's device name is what follows "ffs." in the function's name.
	mkdir "$G/functions/ffs.kamvio" || die "no FunctionFS (modprobe usb_f_fs)"
	ln -s "$G/functions/ffs.kamvio" "$G/configs/c.1/"
}

running() { [ -f "$PIDFILE" ] && kill -0 "$(cat "$PIDFILE")" 2>/dev/null; }
bound() { [ -n "$(cat "$G/UDC" 2>/dev/null)" ]; }
unbound() { ! bound; }
ready() { [ -e "$FFS/ep1" ]; }

bind() {
	udc=${KAMVIO_UDC:-$(ls /sys/class/udc | head -n 1)}
	[ -n "$udc" ] || die "no USB device controller in /sys/class/udc"
	# The function must have its descriptors before the gadget binds.
	wait_for 100 ready || die "the camera did not set up $FFS"
	bound || echo "$udc" >"$G/UDC" || die "binding to $udc failed"
}

# Where this machine is also the USB host, until it saw the camera go.
unbind() {
	if bound; then
		echo "" >"$G/UDC" 2>/dev/null || true
		[ ! -d /sys/bus/usb/devices ] || wait_for 50 host_gone || true
	fi
}

stop() {
	unbind
	if running; then
		pid=$(cat "$PIDFILE")
		kill "$pid" 2>/dev/null || true
		wait_for 100 sh -c "! kill -0 $pid 2>/dev/null" || kill -9 "$pid" 2>/dev/null || true
	fi
	rm -f "$PIDFILE"
}

start() {
	[ $# -ge 1 ] || die "usage: kamvio-gadget.sh start CARD [kamvio-camera options]"
	card=$1
	shift
	[ -d "$card" ] || die "no card folder $card"
	stop
	setup
	mkdir -p "$FFS" /run
	grep -q " $FFS functionfs" /proc/mounts || mount -t functionfs kamvio "$FFS" || die "cannot mount $FFS"
	"${KAMVIO_CAMERA:-kamvio-camera}" --dir "$card" --functionfs "$FFS" "$@" \
		</dev/null >/dev/null 2>>"${KAMVIO_GADGET_LOG:-/dev/null}" &
	echo $! >"$PIDFILE"
	wait_for 100 ready || { stop; die "the camera did not start (see KAMVIO_GADGET_LOG)"; }
	bind
}

# The camera as this machine's own USB host sees it (dummy_hcd): its node.
host_node() {
	vid=${VID#0x}
	pid=${PID#0x}
	for d in /sys/bus/usb/devices/*; do
		[ "$(cat "$d/idVendor" 2>/dev/null)" = "$vid" ] || continue
		[ "$(cat "$d/idProduct" 2>/dev/null)" = "$pid" ] || continue
		[ -n "$(cat "$d/bConfigurationValue" 2>/dev/null)" ] || continue
		n=$(printf /dev/bus/usb/%03d/%03d "$(cat "$d/busnum")" "$(cat "$d/devnum")")
		[ -c "$n" ] && echo "$n" && return 0
	done
	return 1
}
host_gone() { ! host_node >/dev/null; }

node() {
	wait_for 100 host_node >/dev/null || die "the camera was not enumerated"
	host_node
}

case "${1:-}" in
start) shift; start "$@" ;;
node) node ;;
bind) bind ;;
unbind) unbind ;;
stop) stop ;;
remove)
	stop
	if grep -q " $FFS functionfs" /proc/mounts; then umount "$FFS"; fi
	if [ -d "$G" ]; then
		rm -f "$G/configs/c.1/ffs.kamvio"
		rmdir "$G/configs/c.1/strings/0x409" "$G/configs/c.1" "$G/functions/ffs.kamvio" \
			"$G/strings/0x409" "$G"
	fi
	;;
*) sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
esac
