#!/bin/sh
# SPDX-License-Identifier: MIT
# The suites in the USB guest: each prints PASS/FAIL lines; the exit status
# is the number of suites that failed. A suite that hangs is killed.
mode=${1:-suite}
export KAMVIO_GADGET=/opt/kamvio/bin/kamvio-gadget.sh
export KAMVIO_CAMERA=/opt/kamvio/bin/kamvio-camera
export KAMVIO_GADGET_LOG=/tmp/camera.log
export KAMVIO_RUNTIME_DIR=/run/kamvio
export GTEST_COLOR=no
mkdir -p "$KAMVIO_RUNTIME_DIR"
failed=0

up() { cut -d' ' -f1 /proc/uptime; }
# run NAME LIMIT COMMAND...: one suite, timed with the guest's clock
run() {
  name=$1 limit=$2
  shift 2
  t0=$(up)
  timeout -s KILL "$limit" "$@"
  rc=$?
  t=$(awk -v a="$t0" -v b="$(up)" 'BEGIN { printf "%.1f", b - a }')
  if [ $rc -eq 0 ]; then
    echo "PASS: $name ($t s)"
  else
    echo "FAIL: $name (exit $rc, $t s)"
    echo "--- camera log (tail)"; tail -n 20 "$KAMVIO_GADGET_LOG" 2>/dev/null
    echo "--- dmesg (tail)"; dmesg | tail -n 20
    failed=$((failed + 1))
  fi
}

if [ "$mode" = bench ]; then
  # kamvio.rounds=N on the kernel command line: another number of rounds.
  rounds=$(sed -n 's/.*kamvio\.rounds=\([0-9]*\).*/\1/p' /proc/cmdline)
  run "USB benchmark" 900 usb_guest_bench ${rounds:-9}
  exit $failed
fi

# kamvio.only=channel|e2e|cli|side on the kernel command line runs one suite.
only=$(sed -n 's/.*kamvio\.only=\([a-z0-9]*\).*/\1/p' /proc/cmdline)
want() { [ -z "$only" ] || [ "$only" = "$1" ]; }
want channel && run "USB channel cases" 600 usb_guest_test
# The fault sweeps plug a camera in twice per request (some 6 min under
# emulation); they test the library and the camera, not the USB stack, and
# run over the emulated camera (e2e_usb_test) and the socket.
want e2e && run "end-to-end suite over usb paths" 900 e2e_gadget_test --gtest_brief=1 --gtest_filter=-*FaultSweep*
want cli && run "kamvio on the USB camera" 300 sh /opt/kamvio/cli.sh
want side && run "the tools side by side on one camera" 300 sh /opt/kamvio/side.sh
kamvio-gadget.sh stop
exit $failed
