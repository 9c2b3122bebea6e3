#!/usr/bin/env bash
# The adaptive download's bytes for the benchmark's firmware changes, from
# nginx on the recorder's loopback (bench_adaptive says what it measures).
#   bash bench/adaptive/run.sh
# Starts itself inside a recorder; needs a build (cmake --build --preset default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
# shellcheck source=bench/lib.sh
source "$src/bench/lib.sh"
bench_in_recorder -- "$@"
bench=$(bench_program bench/adaptive/bench_adaptive)

work=$(mktemp -d /tmp/adaptivebench.XXXXXX)
chmod 755 "$work"
mkdir "$work/www" "$work/nginx"
sh "$src/tests/servers/make_test_ca.sh" "$work" > /dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/key.pem" 2> /dev/null
NGINX_ACCESS_LOG=$work/access.log sh "$src/tests/servers/start_nginx.sh" "$work/nginx" "$work/www" "$work" \
  > "$work/nginx.out" 2>&1 &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  [ -e "$work/nginx/nginx.pid" ] && break
  sleep 0.05
done
"$bench" "$work/www" http://127.0.0.1/Program.bin "$work/key.pem" "$work/access.log"
