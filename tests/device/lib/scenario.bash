# What the update scenarios (tests/device/update_*.bats) share on top of
# update.bash: a run of the device as bats' `run` sees it, and checks of
# what a user or a user interface sees afterwards.
source "$BATS_TEST_DIRNAME/lib/update.bash"

flunk() {
  printf '%s\n' "$@" >&2
  return 1
}

# refute COMMAND...: fails when COMMAND succeeds (a plain "! COMMAND" does
# not fail a bats test).
refute() {
  if "$@"; then flunk "unexpectedly true: $*"; fi
}

# device [in-device.sh options] -- COMMAND...: one boot of the recorder; the
# console (standard output and error) in $output and $W/console.
device() {
  run upd_device "$@"
  printf '%s\n' "$output" >"$W/console"
}

# expect_lines FILE TEXT...: each TEXT is a line of FILE (after the update
# log's time and place, for update.log), in the order given.
expect_lines() {
  local file=$1 text at=0 n
  shift
  local lines
  if [[ $file == "$S/update.log" ]]; then lines=$(upd_log_messages); else lines=$(cat "$file"); fi
  for text in "$@"; do
    n=$(awk -v t="$text" -v from="$at" 'NR > from && $0 == t { print NR; exit }' <<<"$lines")
    [[ -n $n ]] || flunk "$file: no line '$text' after line $at" "--- $file:" "$lines"
    at=$n
  done
}

# expect_no_text FILE TEXT...: none of TEXT appears anywhere in FILE.
expect_no_text() {
  local file=$1 text
  shift
  for text in "$@"; do
    ! grep -qF -- "$text" "$file" || flunk "$file shows '$text'"
  done
}

# The updater inside the device ended with STATUS.
expect_exit() {
  [[ $(upd_exit_status) == "$1" ]] || flunk "updater exit status $(upd_exit_status), expected $1" "$output"
}

# The reboot sequence ran in process PID (default: any): three requests to
# PID 1 and the board reset. expect_no_reboot: none of it.
expect_reboot() {
  [[ $(grep -c '^SIGTERM from pid' "$S/reboot" 2>/dev/null) == 3 ]] || flunk "reboot requests: $(cat "$S/reboot" 2>/dev/null)"
  [[ -z ${1:-} || $(sort -u "$S/reboot") == "SIGTERM from pid $1" ]] || flunk "reboot not from $1: $(cat "$S/reboot")"
  [[ $(cat "$S/rmc-test") == r ]]
}
expect_no_reboot() {
  [[ ! -e $S/reboot && ! -e $S/rmc-test ]] || flunk "a reboot was requested: $(cat "$S/reboot" 2>/dev/null)"
}

# The progress-rate history as one line of blank-separated values.
rates() {
  upd_rates "$@" | tr '\n' ' ' | sed 's/ $//'
}

# expect_full_update [WORDS]: a successful "all" of a first-stage run with
# a hand-over to the package's updater (given WORDS, default "all -w"), as
# the user and the interfaces see it; the history of the first stage before
# its hand-over is checked by the caller.
expect_full_update() {
  local words=${1:-all -w}
  expect_exit 0
  [ "$status" -eq 0 ]
  local writers first second
  mapfile -t writers < <(upd_rate_writers)
  [ "${#writers[@]}" -eq 2 ]
  first=${writers[0]} second=${writers[1]}
  # The second stage goes through every milestone; the first ends on 99, 100.
  [ "$(rates "$second")" = "60 65 70 80 85 90 95 99 100" ]
  [[ $(rates "$first") == *" 99 100" ]]
  [[ $(rates) == *"60 65 70 80 85 90 95 99 100 99 100" ]]
  [ "$(cat "$S/update_rate.log")" = 100 ]
  expect_reboot "$first"
  expect_lines "$S/update.log" \
    "Launch update cmd (/tmp/busybox update -local /tmp/ $words -loop)" \
    "Start update process: update -local /tmp/ $words -loop " \
    "update uImage......" "update program......" "update web oem activex & logo......" \
    "update all success!" "Update success. System reboot now..."
  expect_lines "$W/console" "Update success. System reboot now..."
  # shellcheck disable=SC2086
  upd_check_flash $UPD_ALL_KINDS
  # The update record of the earlier update is replaced by this one's.
  [ "$(sed -n 1,2p "$S/after/update_record.log")" = "Previous Verion: $UPD_INN
Upgraded Verion: TEST-$UPD_NEWER-INNER" ]
  [ "$(wc -l <"$S/after/update_record.log")" -eq 3 ]
}

# in_parallel FUNC NAME...: "FUNC NAME" for each NAME in a subshell of its
# own, side by side (each in its own recorder and state directory); waits
# for all of them. FUNC ends with a device run through device_to_files.
in_parallel() {
  local fn=$1 name pids=() pid
  shift
  for name in "$@"; do
    ("$fn" "$name") >"$BATS_TEST_TMPDIR/$name.out" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
}

# device_to_files [in-device.sh options] -- COMMAND...: a device run whose
# console and recorder status go to $W, for in_parallel.
device_to_files() {
  local rc=0
  upd_device "$@" >"$W/console" 2>&1 || rc=$?
  echo "$rc" >"$W/recorder-status"
}

# use_case NAME: the results of an in_parallel case, as `device` leaves them.
use_case() {
  upd_use "$BATS_TEST_TMPDIR/$1" "${2:-nand8}"
  [[ -f $W/recorder-status ]] || flunk "case $1 did not get to its device run:" "$(cat "$BATS_TEST_TMPDIR/$1.out")"
  output=$(cat "$W/console")
  status=$(cat "$W/recorder-status")
  echo "case $1 (recorder status $status, updater $(upd_exit_status))"
}
