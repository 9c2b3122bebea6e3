#!/usr/bin/env bats
# The confirmation before a boot-loader update, at the console of a
# platform-8 recorder: a run with -loop asks on its terminal (a
# pseudo-terminal here) and goes on only on "y".

setup() {
  source "$BATS_TEST_DIRNAME/lib/scenario.bash"
}

PROMPT="please confirm (y/n):"

prompt_case() {
  local name=$1 answer
  upd_init "$BATS_TEST_TMPDIR/$name"
  upd_package
  upd_old_firmware
  case $name in
    yes) answer='y\r' ;;
    edited) answer='yx\x08\r' ;;
    upper) answer='Y\r' ;;
    empty) answer='\r' ;;
  esac
  if [[ $name == end-of-input ]]; then
    # No terminal at all: standard input at its end.
    device_to_files --tftp -- update -tftp 127.0.0.1 u-boot -loop
  else
    device_to_files --tftp -- python3 "$UPD_LIB/pty_answer.py" "$PROMPT" "$answer" "$S/transcript" \
      -- update -tftp 127.0.0.1 u-boot -loop
  fi
}

@test "u-boot with -loop: \"y\" goes on; Y, an empty line and end of input refuse" {
  in_parallel prompt_case yes edited upper empty end-of-input
  for name in yes edited; do
    use_case "$name"
    expect_exit 0
    # The prompt, then only what the updater echoes itself.
    [[ $(cat "$S/transcript") == *"warning: it will be a risk to update u-boot!"*"$PROMPT"y* ]]
    [ "$name" != edited ] || [[ $(cat "$S/transcript") == *"${PROMPT}yx"$'\b \b'* ]]
    expect_no_text "$S/update.log" "user quit" "Set Attributes"
    expect_lines "$S/update.log" "loading u-boot.bin...." "update uboot success!" "Update success. System reboot now..."
    expect_no_text "$S/update.log" "Launch update cmd"
    upd_check_flash uboot
    expect_reboot
  done
  for name in upper empty end-of-input; do
    use_case "$name"
    expect_exit 255
    expect_lines "$S/update.log" "warning: it will be a risk to update u-boot!" "user quit updating u-boot.bin!" \
      "err:-1!" "Update failed. System reboot soon..."
    expect_no_text "$S/update.log" "loading u-boot.bin"
    upd_check_flash
    expect_reboot
  done
  [[ $(cat "$BATS_TEST_TMPDIR/upper/state/transcript") == *"${PROMPT}Y"* ]]
}
