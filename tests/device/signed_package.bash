# make_signed_package DIR BUILD: a signed nand8 package DIR/Program.bin
# (kernel, program and activex images of random bytes, and BUILD's updater
# as the package's updater), its images left in DIR for comparison.
make_signed_package() {
  local dir=$1 build=$2
  head -c 300000 /dev/urandom >"$dir/kernel.img"
  head -c 500001 /dev/urandom >"$dir/program.img"
  head -c 70000 /dev/urandom >"$dir/activex.img"
  cat >"$dir/pkg.manifest" <<MANIFEST
inner-version = IMG-INN-2
public-version = B1016P02
compatible = NVR8-N16-A1
rows = 14

[row 3]
name = uImage
file = kernel.img

[row 4]
name = program.img
file = program.img

[row 5]
name = activex.img
file = activex.img

[row 8]
name = Update.bin
file = $build/update
MANIFEST
  "$build/update-pack" create "$dir/pkg.manifest" "$dir/Program.bin" >/dev/null
  "$build/update-pack" sign --key "$build/sim/keys/package-signing-key.pem" "$dir/Program.bin" >/dev/null
}
