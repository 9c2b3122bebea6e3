#!/bin/sh
# A UBI root (the ubi8 profile: its kernel command line names none of yaffs2,
# jffs2 and squashfs, program holds UBI) on the kernel's UBI driver over the
# NAND chip. Before the update the board makes the old root the way the
# device's own tools do: Debian's ubiattach and ubimkvol, and ubiupdatevol in
# the updater's calling form (/dev/ubi0_0 --skip OFFSET -s LENGTH FILE), read
# back through /dev/ubi0_0; the partition is detached again, as the UBI
# driver would otherwise go on writing it under the updater's erase. The
# whole update by TFTP then writes the package's UBI image into program with
# "nandwrite -p" (a UBI-style root is not yaffs2's "-o"); at the reboot
# request the partition is read back raw, attached again, and its volume
# rootfs holds the new contents; the other partitions are read back too.
# profile: ubi8
# ends: reset
. /board/lib.sh
e=/board/expect
o=/var/old
case $1 in
main)
  insmod /board/modules/ubi.ko || echo "board: FAIL ubi: no UBI driver"
  echo "board: mtd5: subpage $(cat /sys/class/mtd/mtd5/subpagesize), command line: $(cat /proc/cmdline)"
  old_root() {
    mkdir -p $o
    head -c 4096 /dev/urandom >$o/image && head -c 900001 /dev/urandom >$o/rootfs.bin &&
      cat $o/rootfs.bin >>$o/image || return 1
    ubiattach -p /dev/mtd5 -d 0 -O 2048 && ubimkvol /dev/ubi0 -n 0 -N rootfs -s 4MiB &&
      ubiupdatevol /dev/ubi0_0 --skip 4096 -s 900001 $o/image || return 1
    ubinfo -d 0 -n 0
    head -c 900001 /dev/ubi0_0 | cmp - $o/rootfs.bin && [ "$(cat /sys/class/ubi/ubi0_0/upd_marker)" = 0 ] &&
      ubidetach -d 0
  }
  check old-root old_root
  board-tftpd /srv/tftp 2>/tmp/tftpd.log &
  update_until_reset -tftp 127.0.0.1 all
  ;;
on-reboot)
  show /tmp/update.out "update's console"
  show /var/log/update.log "update.log"
  check update-log has /var/log/update.log "Start update process: update -tftp 127.0.0.1 all" \
    "Launch update cmd (/tmp/busybox update -local /tmp/ all -w -loop)" "update all success!" \
    "Update success. System reboot now..."
  check ubi-style-writer has /var/log/update.log "/tmp/busybox flash_eraseall /dev/mtd5" "/usr/sbin/nandwrite -p /dev/mtd5 -g "
  check program-raw board-mtdread cmp /dev/mtd5 $e/program.img
  new_root() {
    ubiattach -p /dev/mtd5 -d 0 -O 2048 && ubinfo -d 0 -n 0 &&
      [ "$(cat /sys/class/ubi/ubi0_0/name)" = rootfs ] &&
      head -c "$(stat -c %s $e/rootfs.bin)" /dev/ubi0_0 | cmp - $e/rootfs.bin
  }
  check new-root new_root
  check kernel board-mtdread cmp /dev/mtd4 $e/kernel.img
  check activex board-mtdread cmp /dev/mtd6 $e/activex.img
  check not-in-request board-mtdread erased /dev/mtd1
  check rate-file grep -x 100 /tmp/update_rate.log
  ;;
esac
