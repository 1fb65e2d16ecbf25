#!/bin/sh
# SPDX-License-Identifier: MIT
# /init of the USB guest (busybox sh as PID 1): mounts, the USB modules
# (configfs, FunctionFS, dummy_hcd, FUSE and what they need), then the suite;
# prints KAMVIO-GUEST-EXIT: rc and powers off.
export PATH=/opt/kamvio/bin:/bin
export LD_LIBRARY_PATH=/opt/kamvio/lib
export HOME=/tmp
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s /bin
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
. /etc/guest.conf
for m in $(cat /etc/modules.load); do
  insmod "/lib/modules/$KVER/$m" || echo "insmod $m failed"
done
mount -t configfs configfs /sys/kernel/config
mode=$(sed -n 's/.*kamvio\.mode=\([a-z]*\).*/\1/p' /proc/cmdline)
echo "guest: kernel $(uname -r) up $(cut -d' ' -f1 /proc/uptime) s, running the $mode"
sh /opt/kamvio/suite.sh "$mode"
rc=$?
echo "KAMVIO-GUEST-EXIT: $rc"
grep -q kamvio.shell /proc/cmdline && setsid cttyhack sh
sync
poweroff -f
