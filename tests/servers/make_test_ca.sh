#!/bin/sh
# Makes a test certificate authority and a server certificate signed by it
# (ca.pem, server.pem, server.key), and a self-signed one that nobody trusts
# (untrusted.pem, untrusted.key), all in DIR, for ADDRESS (127.0.0.1).
#   make_test_ca.sh DIR [ADDRESS]
set -eu
dir=$1 address=${2:-127.0.0.1}
cd "$dir"
ossl() { openssl "$@" >/dev/null 2>&1; }
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Update Test CA" -keyout ca.key -out ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
ossl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$address" \
  -keyout server.key -out server.csr
printf 'subjectAltName=IP:%s,DNS:localhost\nextendedKeyUsage=serverAuth\n' "$address" > server.ext
ossl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=$address" -addext "subjectAltName=IP:$address" -keyout untrusted.key -out untrusted.pem
