#!/bin/sh
# A small vendor PKI for the trust store's tests, made with openssl into DIR:
#   root.pem            root CA (P-256), its CRL root.crl (empty)
#   inter.pem           intermediate CA under root; its CRL inter.crl revokes revoked.pem
#   signer.pem          code-signing leaf under inter (EKU codeSigning, KU digitalSignature)
#   rsa-signer.pem      the same with an RSA-2048 key
#   server.pem          leaf under inter for TLS servers only (EKU serverAuth)
#   expired.pem         code-signing leaf valid 2020-2021
#   future.pem          code-signing leaf valid from 2090
#   revoked.pem         code-signing leaf, revoked
#   old-inter.pem       intermediate CA under root, revoked on root.crl; old-signer.pem
#                       a code-signing leaf under it
#   other-root.pem      another root CA; its CRL other-root.crl revokes serial 1000,
#                       the signer's serial under inter too
#   stranger.pem        code-signing leaf under other-root
#   extra.pem           inter, other-root and server: a -certfile with more than the chain
# Each leaf NAME.pem has its key NAME.key; serials of both CAs count from 1000.
# Usage: trust_pki.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"

ec_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }

# ca NAME: the files openssl ca keeps for the CA NAME.
ca_dir() {
  mkdir -p "$1.db/new"
  : >"$1.db/index.txt"
  echo 1000 >"$1.db/serial"
  echo 1000 >"$1.db/crlnumber"
  cat >"$1.cnf" <<EOF
[req]
distinguished_name = dn
[dn]
[ca]
default_ca = this
[this]
dir = $dir/$1.db
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = $dir/$1.pem
private_key = $dir/$1.key
default_md = sha256
default_days = 3650
default_crl_days = 3650
policy = any
unique_subject = no
[any]
commonName = supplied
[ca_ext]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[code_ext]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server_ext]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
EOF
}

root_ca() {
  ec_key "$1.key"
  ca_dir "$1"
  openssl req -new -x509 -key "$1.key" -out "$1.pem" -days 3650 -subj "/O=Vendor/CN=$2" \
    -config "$1.cnf" -extensions ca_ext
}

# issue CA NAME CN EXTENSIONS [openssl ca options]
issue() {
  ca=$1 name=$2 cn=$3 ext=$4
  shift 4
  [ -f "$name.key" ] || ec_key "$name.key"
  openssl req -new -key "$name.key" -out "$name.csr" -subj "/O=Vendor/CN=$cn"
  openssl ca -batch -notext -config "$ca.cnf" -extensions "$ext" -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null
}

crl() { openssl ca -batch -config "$1.cnf" -gencrl -out "$1.crl" 2>/dev/null; }

root_ca root "Vendor Root CA"
issue root inter "Vendor Signing CA" ca_ext
ca_dir inter
issue inter signer "Build server 1" code_ext
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa-signer.key
issue inter rsa-signer "Build server RSA" code_ext
issue inter server "Web server" server_ext
issue inter expired "Build server 2020" code_ext -startdate 20200101000000Z -enddate 20210101000000Z
issue inter future "Build server 2090" code_ext -startdate 20900101000000Z -enddate 20910101000000Z
issue inter revoked "Build server leaked" code_ext
openssl ca -batch -config inter.cnf -revoke revoked.pem -crl_reason keyCompromise 2>/dev/null
crl inter
issue root old-inter "Old Signing CA" ca_ext
ca_dir old-inter
issue old-inter old-signer "Build server old" code_ext
openssl ca -batch -config root.cnf -revoke old-inter.pem 2>/dev/null
crl root
root_ca other-root "Other Root CA"
issue other-root stranger "Stranger" code_ext
# The stranger's serial is 1000, as the signer's under inter.
openssl ca -batch -config other-root.cnf -revoke stranger.pem 2>/dev/null
crl other-root
cat inter.pem other-root.pem server.pem >extra.pem
