# Shared by the board's scenarios (tests/board/scenarios/*.sh), sourced in
# the board. Every result is one console line the board test reads:
#   board: PASS NAME
#   board: FAIL NAME: what was seen
# A scenario's checks are its "check NAME ..." lines; the board test expects
# a PASS for each of them.

# The lines of a program's output as the console shows them: each progress
# line that a carriage return overwrote on a line of its own, the erase
# progress of flash_eraseall only at 0 and 100 %.
lines() {
  tr '\r' '\n' | sed -E '/^$/d; /Erasing [0-9]+ Kibyte @ [0-9a-f]+ - ( [1-9]|[1-9][0-9])% complete\.$/d'
}

# check NAME COMMAND...: COMMAND's status decides; its output is shown.
check() {
  name=$1
  shift
  out=$("$@" 2>&1)
  status=$?
  [ -n "$out" ] && printf '%s\n' "$out" | lines | sed "s/^/board: $name: /"
  if [ $status -eq 0 ]; then
    echo "board: PASS $name"
  else
    echo "board: FAIL $name: status $status of $*"
  fi
  return $status
}

# has FILE TEXT...: FILE contains each TEXT (fixed strings), else says which not.
has() {
  file=$1
  shift
  for text in "$@"; do
    grep -qF -- "$text" "$file" || { echo "missing in $file: $text"; return 1; }
  done
}

# lacks FILE TEXT...: FILE contains none of them.
lacks() {
  file=$1
  shift
  for text in "$@"; do
    ! grep -qF -- "$text" "$file" || { echo "found in $file: $text"; return 1; }
  done
}

# show FILE [LABEL]: FILE on the console, each line marked.
show() {
  lines <"$1" | sed "s/^/board: ${2:-$1}: /"
}

# dmesg_has TEXT: the kernel log has a line with TEXT.
dmesg_has() {
  dmesg | grep -F -- "$1" || { echo "no kernel message: $1"; return 1; }
}

# The board's own PID 1 takes the reboot requests; after the checks of the
# first one the updater goes on to its reset.
on_reboot() {
  printf '#!/bin/sh\nexec sh /board/scenario.sh on-reboot\n' >/board/on-reboot
}

# listening PORT: waits up to 10 s until a TCP server listens on PORT.
listening() {
  hex=$(printf '%04X' "$1")
  for i in $(seq 50); do
    grep -q ":$hex [0-9A-F:]* 0A " /proc/net/tcp && return 0
    sleep 0.2
  done
  echo "board: nothing listens on port $1"
  return 1
}

# old_image DEVICE FILE: FILE written into the erased partition by Debian's
# nandwrite itself (the firmware a scenario starts from; the console shows
# only the updater's writes).
old_image() {
  /bin/busybox flash_eraseall "$1" >/dev/null && nandwrite.debian -p -q "$1" "$2"
}

# old_firmware DIR: random old images of uboot, kernel, program and ActiveX
# (lengths no multiple of a page) in their partitions, kept as DIR/mtdN.img.
old_firmware() {
  mkdir -p "$1"
  for p in 1:200003 4:700001 5:1400003 6:300007; do
    n=${p%%:*}
    head -c ${p#*:} /dev/urandom >"$1/mtd$n.img"
    old_image /dev/mtd$n "$1/mtd$n.img" || echo "board: FAIL old-firmware: mtd$n"
  done
}

# update_until_reset ARG...: "update ARG..." with its output in
# /tmp/update.out, the scenario's read-back at its first reboot request
# (on-reboot); the reset ends the board, so what follows is a failure.
update_until_reset() {
  on_reboot
  update "$@" >/tmp/update.out 2>&1
  echo "board: FAIL reset: the updater ended with status $? and the board was not reset"
  show /tmp/update.out "update's console"
  show /var/log/update.log "update.log"
}
