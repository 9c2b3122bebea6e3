#!/usr/bin/env bats
# The boot environment rewrite under flash faults and power cuts: whatever
# happens, one copy stays usable, and a refused erase or write leaves both
# copies as they were.

setup() {
  SRC=${UPDATE_SRC:-$(cd "$BATS_TEST_DIRNAME/../.." && pwd)}
  BUILD=${UPDATE_BUILD:-$SRC/build}
  RECORDER=$SRC/sim/recorder
  TOOL=$BUILD/tests/unit/custom/custom_env_tool
  S=$BATS_TEST_TMPDIR/state
}

on_device() {
  "$RECORDER" --state "$S" -- "$TOOL" "$@"
}

# cut_each PUB MAIN_LENGTH BAK_LENGTH NEW_LENGTH: one rewrite per flash
# operation, the power cut after it, until a rewrite gets through uncut.
cut_each() {
  local n=1 rewrite
  while :; do
    rm -rf "$S"
    on_device prepare "$2" "$3"
    echo "$n" >"$S/power-cut-after"
    run on_device rewrite "$1"
    rewrite=$status
    rm -f "$S/power-cut-after"
    run on_device check
    echo "cut after $n: rewrite $rewrite, $output"
    [ "$status" -eq 0 ]
    [ "$rewrite" -eq 0 ] && break
    [ "$rewrite" -eq 137 ]
    n=$((n + 1))
    [ "$n" -le 100 ]
  done
  # The cuts fell inside the rewrite, and the uncut run finished it.
  [ "$n" -gt 4 ]
  [ "$output" = "mtd2 $4 mtd7 $4" ]
}

@test "power cut at each flash operation of a rewrite to 128 KiB" {
  cut_each V1.22.15 0x80000 0x80000 0x20000
}

@test "power cut at each flash operation of a rewrite to 512 KiB" {
  cut_each V1.22.14 0x20000 0x20000 0x80000
}

@test "a refused erase or write leaves both copies as they were" {
  while IFS='|' read -r file fault message; do
    rm -rf "$S"
    on_device prepare 0x80000 0x80000
    echo "$fault" >"$S/$file"
    run on_device rewrite V1.22.15
    echo "$file $fault: $status"
    [ "$status" -eq 1 ]
    grep -qF "]$message" "$S/update.log"
    rm -f "$S/$file"
    run on_device unchanged 0x80000 0x80000
    echo "$output"
    [ "$status" -eq 0 ]
  done <<'END'
fail-erase|mtd2 1|Env Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1
fail-erase|mtd7 1|BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1
fail-write|mtd2 1|Failed to wirte bakenv
fail-write|mtd7 1|Failed to wirte bakenv
END
}

@test "a copy shorter than the environment is refused before anything is erased" {
  # nand8 with one environment partition cut to 256 KiB at the same place
  # of the chip: a read of 512 KiB from it comes back short.
  while IFS='|' read -r mtd message; do
    rm -rf "$S"
    on_device prepare 0x20000 0x20000
    sed "s/^\(mtd $mtd .*\) size=.*/\1 size=0x40000/" "$SRC/sim/profiles/nand8" >"$BATS_TEST_TMPDIR/short"
    grep -qx "mtd $mtd .* size=0x40000" "$BATS_TEST_TMPDIR/short"
    run "$RECORDER" --profile "$BATS_TEST_TMPDIR/short" --state "$S" -- "$TOOL" rewrite V1.22.14
    echo "mtd$mtd short: $status"
    [ "$status" -eq 1 ]
    grep -qF "]$message" "$S/update.log"
    run grep -c "erase flash" "$S/update.log"
    [ "$output" = 0 ]
    run on_device unchanged 0x20000 0x20000
    echo "$output"
    [ "$status" -eq 0 ]
  done <<'END'
2|Env Failed to read flash
7|BakEnv Failed to read flash
END
}
