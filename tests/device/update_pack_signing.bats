#!/usr/bin/env bats
# update-pack's signing with certificates (CMS), keys named by URI, and the
# signer that info shows. Plain files in a temporary directory: no recorder.

bats_require_minimum_version 1.5.0

setup() {
  BUILD=${UPDATE_BUILD:-$BATS_TEST_DIRNAME/../../build}
  PACK=$BUILD/update-pack
  W=$BATS_TEST_TMPDIR
  cd "$W"
  head -c 300000 /dev/urandom >pkg # more than one read buffer
}

# key NAME [ALGORITHM-OPTIONS...]: NAME.key, a P-256 key unless told.
key() {
  local name=$1
  shift
  [[ $# -gt 0 ]] || set -- -algorithm EC -pkeyopt ec_paramgen_curve:P-256
  openssl genpkey "$@" -out "$name.key" 2>/dev/null
}

# cert NAME ISSUER EXTENSIONS [KEY-OPTIONS...]: NAME.pem for NAME.key,
# signed by ISSUER (ISSUER.pem, ISSUER.key; "self" for a root).
cert() {
  local name=$1 issuer=$2 ext=$3
  shift 3
  key "$name" "$@"
  printf '%b\n' "$ext" >"$name.ext"
  if [[ $issuer == self ]]; then
    openssl req -x509 -new -key "$name.key" -subj "/CN=$name" -days 30 -extensions v3 \
      -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3]\n%b\n' "$ext") -out "$name.pem"
  else
    openssl req -new -key "$name.key" -subj "/O=Maker/CN=$name" -out "$name.csr"
    openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial -days 30 \
      -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  fi
}

CA_EXT='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign'
SIGNING_EXT='basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning'

cms_verify() { # FILE CAFILE
  openssl cms -verify -binary -inform DER -in "$1.sig" -content "$1" -CAfile "$2" -purpose any -out /dev/null
}

@test "sign --cert writes the CMS signature openssl cms -verify accepts, for P-256 and RSA, with its chain and index" {
  cert root self "$CA_EXT"
  cert inter root "$CA_EXT"
  cert ec inter "$SIGNING_EXT"
  cert rsa inter "$SIGNING_EXT" -algorithm RSA -pkeyopt rsa_keygen_bits:2048
  for signer in ec rsa; do
    run "$PACK" sign --cert "$signer.pem" --chain inter.pem --key "$signer.key" pkg
    [ "$status" -eq 0 ]
    [[ "$output" == "pkg.sig: "*" bytes, CMS signed by CN=$signer,O=Maker" ]]
    # The root alone: the intermediate comes from the signature.
    run cms_verify pkg root.pem
    [ "$status" -eq 0 ]
  done
  # Without the chain a verifier that holds only the root cannot build the path.
  "$PACK" sign --cert ec.pem --key ec.key pkg
  run cms_verify pkg root.pem
  [ "$status" -ne 0 ]
  cat root.pem inter.pem >both.pem
  cms_verify pkg both.pem
  # Any changed byte of the package breaks it.
  printf 'x' | dd of=pkg bs=1 seek=150000 conv=notrunc 2>/dev/null
  run cms_verify pkg both.pem
  [ "$status" -ne 0 ]

  # create's package with its index: both signed the same way.
  printf 'k' >k.img
  printf 'inner-version = V1\npublic-version = P1\ncompatible = B\n[row 3]\nfile = k.img\n' >m
  "$PACK" create m Program.bin
  "$PACK" sign --index --cert ec.pem --chain inter.pem --key ec.key Program.bin
  cms_verify Program.bin root.pem
  cms_verify Program.bin.idx root.pem
}

@test "sign --cert refuses a certificate that does not fit the key or is not for code signing, and writes nothing" {
  cert root self "$CA_EXT"
  cert good root "$SIGNING_EXT"
  cert tls root 'extendedKeyUsage=serverAuth'
  cert noeku root 'keyUsage=critical,digitalSignature'
  cert nodigital root 'keyUsage=critical,keyEncipherment\nextendedKeyUsage=codeSigning'
  cert small root "$SIGNING_EXT" -algorithm RSA -pkeyopt rsa_keygen_bits:1024
  key other
  openssl pkey -in good.key -aes256 -passout pass:secret -out encrypted.key
  printf 'not a certificate\n' >junk.pem
  # Each case: certificate|key>the line on standard error.
  while IFS='>' read -r args reason; do
    IFS='|' read -r crt k <<<"$args"
    run --separate-stderr "$PACK" sign --cert "$crt" --key "$k" pkg
    if [ "$status" -ne 1 ] || [ "$stderr" != "update-pack: $reason" ] || [ -e pkg.sig ]; then
      echo "case $args: status $status, stderr: $stderr"
      return 1
    fi
  done <<'EOF'
good.pem|other.key>good.pem does not match the key: its public key is not the signing key's
tls.pem|tls.key>tls.pem is not meant for code signing (no extendedKeyUsage codeSigning); the updater would refuse it
noeku.pem|noeku.key>noeku.pem is not meant for code signing (no extendedKeyUsage codeSigning); the updater would refuse it
nodigital.pem|nodigital.key>nodigital.pem: its keyUsage lacks digitalSignature; the updater would refuse it
small.pem|small.key>small.key is an RSA key of 1024 bits (at least 2048 wanted); the updater would refuse its signatures
junk.pem|good.key>junk.pem: no PEM certificate
missing.pem|good.key>missing.pem: No such file or directory
good.pem|encrypted.key>encrypted.key: the key is encrypted; sign with an unencrypted key, a token's (pkcs11:...) or with openssl
good.pem|good.pem>good.pem: no PEM private key
EOF
  # More certificates than the updater's 4096 bytes of signature hold.
  local i
  for i in 1 2 3 4; do cert "ca$i" self "$CA_EXT" -algorithm RSA -pkeyopt rsa_keygen_bits:3072; done
  cat ca1.pem ca2.pem ca3.pem ca4.pem >big-chain.pem
  run --separate-stderr "$PACK" sign --cert good.pem --chain big-chain.pem --key good.key pkg
  [ "$status" -eq 1 ]
  [[ "$stderr" == "update-pack: pkg.sig: the signature would be "*" bytes; the updater reads at most 4096 (carry fewer certificates)" ]]
  [ ! -e pkg.sig ]
  run --separate-stderr "$PACK" sign --chain root.pem --key good.key pkg
  [ "$status" -eq 2 ]
  [[ "$stderr" == "update-pack: sign: --chain goes with --cert"$'\n'"Usage: update-pack sign"* ]]
}

@test "a key named by URI goes through OpenSSL's store; a pkcs11: URI without a token's provider is one clear line" {
  key ec
  openssl pkey -in ec.key -pubout -out ec.pub
  run "$PACK" sign --key "file:$W/ec.key" pkg
  [ "$status" -eq 0 ]
  [ "$output" = "pkg.sig: $(stat -c %s pkg.sig) bytes, EC key" ]
  run openssl dgst -sha256 -verify ec.pub -signature pkg.sig pkg
  [ "$output" = "Verified OK" ]

  key small -algorithm RSA -pkeyopt rsa_keygen_bits:1024
  rm -f pkg.sig
  run --separate-stderr "$PACK" sign --key "file:$W/small.key" pkg
  [ "$status" -eq 1 ]
  [ "$stderr" = "update-pack: file:$W/small.key is an RSA key of 1024 bits (at least 2048 wanted); the updater would refuse its signatures" ]
  # This machine's OpenSSL loads no PKCS#11 provider.
  run --separate-stderr "$PACK" sign --key "pkcs11:token=vendor;object=signing" pkg
  [ "$status" -eq 1 ]
  [[ "$stderr" == "update-pack: pkcs11:token=vendor;object=signing: no PKCS#11 token opens it ("*"); OpenSSL's configuration must load a PKCS#11 provider" ]]
  [ ! -e pkg.sig ]
}

@test "info names a CMS signature's signer certificate and its key's fingerprint, as text and JSON; verify the raw key's" {
  cert root self "$CA_EXT"
  cert build7 root "$SIGNING_EXT"
  printf 'k' >k.img
  printf 'inner-version = V1\npublic-version = P1\ncompatible = B\n[row 3]\nfile = k.img\n' >m
  "$PACK" create m Program.bin
  "$PACK" sign --cert build7.pem --key build7.key Program.bin
  local fp serial
  fp=$(openssl pkey -in build7.key -pubout -outform DER | sha256sum | cut -d' ' -f1)
  serial=$(openssl x509 -in build7.pem -noout -serial | sed 's/^serial=//')
  run "$PACK" info Program.bin
  [ "$status" -eq 0 ]
  [[ "$output" == *"signer          CN=build7,O=Maker
  issuer        CN=root
  serial        $serial
  valid         "*" GMT to "*" GMT
  key sha256    $fp"* ]]
  run "$PACK" info --json Program.bin
  python3 -c '
import json, sys
signer = json.loads(sys.argv[1])["signer"]
assert signer["kind"] == "cms" and signer["subject"] == "CN=build7,O=Maker" and signer["issuer"] == "CN=root", signer
assert signer["serial"] == sys.argv[2] and signer["keyFingerprint"] == sys.argv[3], signer
assert signer["notBefore"].endswith(" GMT") and signer["notAfter"].endswith(" GMT"), signer' "$output" "$serial" "$fp"

  # A raw signature names no signer; verify names the key that holds.
  "$PACK" sign --key build7.key Program.bin
  run "$PACK" info Program.bin
  [[ "$output" == *"signer          none named: a raw signature (verify --key or --trust finds its key)"* ]]
  openssl pkey -in build7.key -pubout -out build7.pub
  run "$PACK" verify --key build7.pub Program.bin
  [[ "$output" == *"signature ok: Program.bin.sig by key build7.pub (key sha256 $fp)"* ]]
  run "$PACK" info --json Program.bin
  [ "$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["signer"])' "$output")" = "{'kind': 'raw'}" ]
  # A CMS structure that carries no certificate names that.
  openssl cms -sign -binary -outform DER -md sha256 -nocerts -signer build7.pem -inkey build7.key \
    -in Program.bin -out Program.bin.sig
  run "$PACK" info Program.bin
  [[ "$output" == *"signer          CMS signature, but the signer certificate is not carried"* ]]
}

# verify_table: lines "SIGN-ARGS|VERIFY-OPTIONS>STATUS TEXT": Program.bin
# signed with SIGN-ARGS ("-" leaves its signature as it is), then verify
# with VERIFY-OPTIONS gives STATUS and TEXT in its report.
verify_table() {
  local args sign opts expect want text
  while IFS='>' read -r args expect; do
    IFS='|' read -r sign opts <<<"$args"
    read -r want text <<<"$expect"
    # shellcheck disable=SC2086
    [[ $sign == - ]] || "$PACK" sign $sign Program.bin >/dev/null
    # shellcheck disable=SC2086
    run --separate-stderr "$PACK" verify $opts Program.bin
    if [ "$status" -ne "$want" ] || [[ "$output" != *"$text"* ]]; then
      echo "case $args: status $status, wanted $want and '$text'; stdout: $output; stderr: $stderr"
      return 1
    fi
  done
}

fingerprint() { openssl pkey -pubin -in "$1" -outform DER | sha256sum | cut -d' ' -f1; }

@test "verify --trust checks as the updater does against a folder laid out like the device's trust store" {
  printf 'k' >k.img
  printf 'inner-version = V1\npublic-version = P1\ncompatible = B\n[row 3]\nfile = k.img\n' >m
  "$PACK" create m Program.bin
  mkdir -p T/keys T/ca T/crl
  local k
  for k in a b c single; do
    key "$k"
    openssl pkey -in "$k.key" -pubout -out "$k.pub"
  done
  cp a.pub T/keys/a.pem
  cp b.pub T/keys/b.pem
  cp c.pub T/keys/c.txt # only *.pem counts
  { echo "# b leaked"; fingerprint b.pub; } >T/revoked-keys
  verify_table <<EOF
--key a.key|--trust T>0 signature ok: Program.bin.sig by key T/keys/a.pem (key sha256 $(fingerprint a.pub))
--key b.key|--trust T>1 package signature Program.bin.sig refused (revoked: key T/keys/b.pem ($(fingerprint b.pub))), package refused.
--key c.key|--trust T>1 package signature Program.bin.sig refused (unknown signer: made by none of 2 trusted keys), package refused.
--key single.key|--trust T --key single.pub>0 signature ok: Program.bin.sig by key single.pub (key sha256 $(fingerprint single.pub))
--key a.key|--key single.pub>1 package signature Program.bin.sig does not match package Program.bin and key single.pub, package refused.
EOF
  # A folder that is not there stops verify before any check.
  for dir in nowhere Program.bin; do
    run --separate-stderr "$PACK" verify --trust "$dir" Program.bin
    [ "$status" -eq 1 ] && [ -z "$output" ]
    [[ "$stderr" == "update-pack: $dir: no trust-store directory ("*")" ]]
  done
  # The index's signature is checked against the same trust.
  "$PACK" sign --index --key a.key Program.bin
  run "$PACK" verify --trust T Program.bin
  [ "$status" -eq 0 ]
  [[ "$output" == *"index signature ok: Program.bin.idx.sig with trust store T"* ]]
  "$PACK" sign --key b.key Program.bin.idx
  run "$PACK" verify --trust T Program.bin
  [ "$status" -eq 1 ]
  [[ "$output" == *"package signature Program.bin.idx.sig refused (revoked: "*"update-pack: Program.bin.idx: index signature refused"* ]]
}

@test "verify --trust: CMS signatures through a chain, with each reason of the updater's refusal" {
  printf 'k' >k.img
  printf 'inner-version = V1\npublic-version = P1\ncompatible = B\n[row 3]\nfile = k.img\n' >m
  "$PACK" create m Program.bin
  sh "$BATS_TEST_DIRNAME/../support/trust_pki.sh" "$W/pki" >/dev/null 2>&1
  mkdir -p T/ca T/crl
  cp pki/root.pem T/ca/
  cp pki/root.crl pki/inter.crl T/crl/
  local p=pki
  # The signer's own key does not vouch for its CMS signature: only a CA does.
  openssl pkey -in $p/signer.key -pubout -out signer.pub
  # A certificate update-pack will not sign with, signed by openssl itself.
  openssl cms -sign -binary -outform DER -md sha256 -signer $p/server.pem -inkey $p/server.key \
    -certfile $p/inter.pem -in Program.bin -out server.sig
  verify_table <<EOF
--cert $p/signer.pem --chain $p/inter.pem --key $p/signer.key|--trust T>0 signature ok: Program.bin.sig by certificate "CN=Build server 1" serial 10:00 of CA "O=Vendor, CN=Vendor Root CA" (key sha256 $(openssl pkey -in $p/signer.key -pubout | fingerprint /dev/stdin))
--cert $p/rsa-signer.pem --chain $p/inter.pem --key $p/rsa-signer.key|--trust T>0 signature ok: Program.bin.sig by certificate "CN=Build server RSA"
--cert $p/signer.pem --key $p/signer.key|--trust T>1 refused (unknown signer: certificate "CN=Build server 1" serial 10:00 of issuer "CN=Vendor Signing CA" chains to no trusted CA)
--cert $p/revoked.pem --chain $p/inter.pem --key $p/revoked.key|--trust T>1 refused (revoked: certificate "CN=Build server leaked"
--cert $p/expired.pem --chain $p/inter.pem --key $p/expired.key|--trust T>1 refused (expired: certificate "CN=Build server 2020"
--cert $p/stranger.pem --key $p/stranger.key|--trust T>1 refused (unknown signer: certificate "CN=Stranger"
--cert $p/signer.pem --chain $p/inter.pem --key $p/signer.key|--key signer.pub>1 refused (unknown signer: certificate "CN=Build server 1" serial 10:00: no trusted CA)
EOF
  cp server.sig Program.bin.sig
  run "$PACK" verify --trust T Program.bin
  [ "$status" -eq 1 ]
  [[ "$output" == *'refused (wrong purpose: certificate "CN=Web server"'* ]]
  # The index's CMS signature is checked against the store too.
  "$PACK" sign --index --cert $p/signer.pem --chain $p/inter.pem --key $p/signer.key Program.bin
  run "$PACK" verify --trust T Program.bin
  [ "$status" -eq 0 ]
  [[ "$output" == *"index signature ok: Program.bin.idx.sig with trust store T"* ]]
}
