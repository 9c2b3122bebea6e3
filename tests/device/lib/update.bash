# Shared support of the end-to-end update scenarios (tests/device/update_*.bats)
# and of scripts/demo: test images and a signed package built with
# update-pack, a recorder with its servers, and what a run leaves behind
# (flash contents against the package, reboot request, progress history).
#
#   upd_init WORKDIR [PROFILE]      work directory, its state directory $S
#   upd_use WORKDIR [PROFILE]       the same variables, nothing written to $S
#   upd_images                      test images in $W/images
#   upd_package [OPTION...]         $S/srv/Program.bin (+ .sig, .rows)
#   upd_device [in-device.sh options] -- COMMAND...
#   upd_check_flash KIND...         partitions against the package rows
#   upd_rates [PID]                 the progress-rate history
# Plain bash: every function returns a status and prints what it found.

UPD_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
UPD_SRC=${UPDATE_SRC:-$(cd "$UPD_LIB/../../.." && pwd)}
UPD_BUILD=${UPDATE_BUILD:-$UPD_SRC/build}
export UPDATE_BUILD=$UPD_BUILD
RECORDER=$UPD_SRC/sim/recorder
PACK=$UPD_BUILD/update-pack
UPD_SIGNING_KEY=$UPD_BUILD/sim/keys/package-signing-key.pem
UPD_RATE_FILE=/tmp/update_rate.log

# Image kinds: package row (platform table: ActiveX slot index + 3 for the
# updater) and target partition, the same on platforms 8 and 3; the slave
# rows exist on platform 3 only.
upd_kind_row() {
  case $1 in
    uboot) echo "0 /dev/mtd1" ;;
    kernel) echo "3 /dev/mtd4" ;;
    program) echo "4 /dev/mtd5" ;;
    activex) echo "5 /dev/mtd6" ;;
    updater) echo "8 -" ;;
    slaveuboot) echo "11 /dev/mtd9" ;;
    slavekernel) echo "12 /dev/mtd10" ;;
    slaveprogram) echo "13 /dev/mtd11" ;;
    # A row that platform 8 never installs: carried, checked, not written.
    ballast) echo "13 -" ;;
    *) return 1 ;;
  esac
}

# The value of KEY=... on the mtd line of DEVICE in the profile.
upd_mtd_key() {
  local n=${1#/dev/mtd}
  awk -v n="$n" -v k="$2" '$1 == "mtd" && $2 == n {
    for (i = 4; i <= NF; i++) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' "$UPD_CONF"
}

# First line of a device file block of the profile.
upd_profile_file() {
  awk -v p="$1" '$1 == "file" && $2 == p { getline; print; exit }' "$UPD_CONF"
}

# A field (PUB, INN) of the profile's /.version.
upd_version_field() {
  awk -v k="$1:" '$1 == "file" && $2 == "/.version" { f = 1; next }
    f && index($0, k) == 1 { print substr($0, length(k) + 1); exit }' "$UPD_CONF"
}

# upd_use WORKDIR [PROFILE]: the variables of a work directory: W, S (its
# state directory), UPD_PROFILE, UPD_CONF (the profile normalized),
# UPD_PLATFORM, UPD_BOARD, UPD_PUB and UPD_INN (of the running firmware),
# UPD_NEWER and UPD_OLDER (public versions one step newer and older), and
# UPD_UPDATER (the build of the profile's platform), UPD_ALL_KINDS (the
# image kinds "all" writes there).
upd_use() {
  W=$1
  UPD_PROFILE=${2:-nand8}
  S=$W/state
  UPD_CONF=$W/profile.conf
  mkdir -p "$W"
  "$UPD_BUILD/sim/recorder-profile" normalize --profiles "$UPD_SRC/sim/profiles" "$UPD_PROFILE" >"$UPD_CONF" ||
    return 1
  UPD_PLATFORM=$("$UPD_BUILD/sim/recorder-profile" platform "$UPD_CONF")
  UPD_BOARD=$(upd_profile_file /proc/board_type)
  UPD_PUB=$(upd_version_field PUB)
  UPD_INN=$(upd_version_field INN)
  local stem=${UPD_PUB%??} last=$((10#${UPD_PUB: -2}))
  UPD_NEWER=$stem$(printf '%02d' $((last + 1)))
  UPD_OLDER=$stem$(printf '%02d' $((last - 1)))
  UPD_UPDATER=$UPD_BUILD/update
  [[ -x $UPD_BUILD/update_p$UPD_PLATFORM ]] && UPD_UPDATER=$UPD_BUILD/update_p$UPD_PLATFORM
  # What "all" writes: with a second board's partitions, its kernel and program too.
  UPD_ALL_KINDS="kernel program activex"
  [[ -n $(upd_mtd_key /dev/mtd10 offset) ]] && UPD_ALL_KINDS="$UPD_ALL_KINDS slavekernel slaveprogram"
  return 0
}

# upd_init WORKDIR [PROFILE]: upd_use, and the inputs of a run in $S.
upd_init() {
  upd_use "$@" || return 1
  mkdir -p "$S/srv" "$W/images"
  # The device runs on after its reboot request, so that the updater ends
  # by itself and its exit status is seen.
  touch "$S/keep-power"
  echo "$UPD_RATE_FILE" >"$S/record-writes"
  # An update record of an earlier update, which a full update rewrites.
  mkdir -p "$S/device/var/runtime/log"
  printf 'Previous Verion: OLD\nUpgraded Verion: OLDER\nMon Jan  2 03:04:05 UTC 2023\n' \
    >"$S/device/var/runtime/log/update_record.log"
}

# Test images of a few sizes that are no multiple of a NAND page, so the
# writers' padding shows.
upd_images() {
  local kind size
  while read -r kind size; do
    [[ -f $W/images/$kind.img ]] || head -c "$size" /dev/urandom >"$W/images/$kind.img"
  done <<EOF
uboot 200003
kernel 1048909
program 3146531
activex 300001
slaveuboot 70001
slavekernel 700007
slaveprogram 900009
EOF
}

# upd_package [--out FILE] [--kinds "KIND..."] [--public V] [--board B]
#             [--updater FILE] [--key PEM|--unsigned]
# Builds a package of the given kinds (default: the "all" images, the boot
# loaders and the updater) with update-pack and signs it. FILE.rows lists the rows that
# go to a partition ("KIND ROW IMAGE DEVICE"). On NOR the writer writes
# through the whole chip, so a row's flash offset is its partition's offset.
upd_package() {
  local out=$S/srv/Program.bin kinds= public=$UPD_NEWER board=$UPD_BOARD updater=$UPD_UPDATER
  local key=$UPD_SIGNING_KEY
  while [[ $# -gt 0 ]]; do
    case $1 in
      --out) out=$2; shift 2 ;;
      --kinds) kinds=$2; shift 2 ;;
      --public) public=$2; shift 2 ;;
      --board) board=$2; shift 2 ;;
      --updater) updater=$2; shift 2 ;;
      --key) key=$2; shift 2 ;;
      --unsigned) key=; shift ;;
      *) echo "upd_package: unknown option $1" >&2; return 2 ;;
    esac
  done
  if [[ -z $kinds ]]; then
    kinds="uboot $UPD_ALL_KINDS updater"
    [[ -n $(upd_mtd_key /dev/mtd9 offset) ]] && kinds="$kinds slaveuboot"
  fi
  upd_images
  mkdir -p "$(dirname "$out")"
  local manifest=$out.manifest nor= kind row device image
  [[ $(awk '$1 == "chip" { print $3; exit }' "$UPD_CONF") == type=nor ]] && nor=1
  {
    echo "inner-version = TEST-$public-INNER"
    echo "public-version = $public"
    echo "compatible = OTHER-BOARD-X1"
    echo "compatible = $board"
    echo "rows = 14"
  } >"$manifest"
  : >"$out.rows"
  for kind in $kinds; do
    read -r row device < <(upd_kind_row "$kind") || { echo "upd_package: no kind $kind" >&2; return 2; }
    image=$W/images/$kind.img
    [[ $kind == updater ]] && image=$updater
    printf '\n[row %s]\nname = %s\nfile = %s\n' "$row" "$kind.bin" "$image" >>"$manifest"
    if [[ $device != - ]]; then
      [[ -n $nor ]] && echo "flash-offset = $(upd_mtd_key "$device" offset)" >>"$manifest"
      echo "$kind $row $image $device" >>"$out.rows"
    fi
  done
  "$PACK" create "$manifest" "$out" >/dev/null || return 1
  rm -f "$out.sig"
  [[ -z $key ]] || "$PACK" sign --key "$key" "$out" >/dev/null
}

# Old firmware in every partition a package could write, kept in
# $W/before, so that a check sees what changed.
upd_old_firmware() {
  local devices=() kind row device
  for kind in uboot kernel program activex slaveuboot slavekernel slaveprogram; do
    read -r row device < <(upd_kind_row "$kind")
    [[ -n $(upd_mtd_key "$device" offset) ]] && devices+=("$device")
  done
  python3 "$UPD_LIB/flash_check.py" "$UPD_CONF" "$S" fill "$W/before" "${devices[@]}"
}

# upd_device [in-device.sh options] -- COMMAND...: one boot of the recorder
# of the profile on $S, the servers started inside; the recorder's status.
upd_device() {
  "$RECORDER" --profile "$UPD_PROFILE" --state "$S" -- bash "$UPD_LIB/in-device.sh" "$@"
}

# upd_check_flash [--rows FILE] KIND...: the partitions of KIND... hold the
# images of the package rows (default $S/srv/Program.bin.rows), every other
# partition is as upd_old_firmware left it. No KIND: nothing was written.
upd_check_flash() {
  local rows=$S/srv/Program.bin.rows
  if [[ ${1:-} == --rows ]]; then
    rows=$2
    shift 2
  fi
  python3 "$UPD_LIB/flash_check.py" "$UPD_CONF" "$S" check "$W/before" "$rows" "$@"
}

# The values written to the progress-rate file, in order, one a line; with
# PID, those of that process only. upd_rate_writers: the writing processes
# in the order they first wrote.
upd_rates() {
  [[ -f $S/writes ]] || return 0
  awk -v f="$UPD_RATE_FILE" -v p="${1:-}" '$1 == f && (p == "" || $2 == p) { v = $4; sub(/\\x0a$/, "", v); print v }' "$S/writes"
}
upd_rate_writers() {
  [[ -f $S/writes ]] || return 0
  awk -v f="$UPD_RATE_FILE" '$1 == f && !seen[$2]++ { print $2 }' "$S/writes"
}

# upd_updater_peak FILE: the largest peak (KiB) among the updater processes in
# a table of bench/update/peak_rss.py: the first updater ("update ...", run
# from /tmp/memupdate) and the package's ("/tmp/busybox update ..."), not the
# flash applets; nothing when the table has none.
upd_updater_peak() {
  awk '$4 == "update" || ($4 == "/tmp/busybox" && $5 == "update") { if ($2 > m) m = $2 } END { if (m) print m }' "$1"
}

# Lines of the update log without their time and place:
# "2024-03-05 09:07:02[update 4201]text" becomes "text".
upd_log_messages() {
  sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\[[^]]*\]//' "$S/update.log"
}

# The exit status the command inside the device had.
upd_exit_status() {
  cat "$S/after/exit-status" 2>/dev/null
}
