#!/bin/sh
# Serves ROOT by nginx in the foreground: HTTP on 80, HTTPS on 443 with
# CERTDIR/server.pem, and HTTPS on 8443 with CERTDIR/untrusted.pem (both from
# make_test_ca.sh). Byte ranges are nginx's own.
#   start_nginx.sh WORKDIR ROOT CERTDIR
# Settings from the environment:
#   NGINX_ADDRESS      the address to listen on (127.0.0.1)
#   NGINX_ACCESS_LOG   a file that gets one line per request, "URI STATUS
#                      BYTES_SENT" (none)
#   NGINX_CONNECTIONS  connections at once (64)
#   NGINX_SNDBUF       a fixed send buffer per connection (the kernel's own),
#                      so that a large file is not all handed over at once
#   NGINX_LIMIT_RATE   bytes a second per connection, as nginx's limit_rate
#                      takes them (none)
#   NGINX_MASTER       1: a master process with one worker, which a SIGQUIT
#                      stops gracefully, cutting what still runs after
#                      NGINX_SHUTDOWN_TIMEOUT (1s) and logging it; default a
#                      single process that a SIGTERM stops at once
set -eu
workdir=$1 root=$2 certdir=$3
address=${NGINX_ADDRESS:-127.0.0.1}
connections=${NGINX_CONNECTIONS:-64}
access_log=off
if [ -n "${NGINX_ACCESS_LOG:-}" ]; then access_log="${NGINX_ACCESS_LOG} sent"; fi
master=off
sndbuf=
if [ -n "${NGINX_SNDBUF:-}" ]; then sndbuf=" sndbuf=$NGINX_SNDBUF"; fi
if [ "${NGINX_MASTER:-}" = 1 ]; then master=on; fi
mkdir -p "$workdir/tmp"
cat > "$workdir/nginx.conf" <<CONF
daemon off;
master_process $master;
worker_processes 1;
worker_shutdown_timeout ${NGINX_SHUTDOWN_TIMEOUT:-1s};
pid $workdir/nginx.pid;
error_log $workdir/error.log;
events { worker_connections $connections; }
http {
  log_format sent '\$request_uri \$status \$bytes_sent';
  access_log $access_log;
  client_body_temp_path $workdir/tmp;
  proxy_temp_path $workdir/tmp;
  fastcgi_temp_path $workdir/tmp;
  uwsgi_temp_path $workdir/tmp;
  scgi_temp_path $workdir/tmp;
  sendfile on;
  limit_rate ${NGINX_LIMIT_RATE:-0};
  default_type application/octet-stream;
  server { listen $address:80$sndbuf; root $root; }
  server {
    listen $address:443 ssl$sndbuf;
    root $root;
    ssl_certificate $certdir/server.pem;
    ssl_certificate_key $certdir/server.key;
  }
  server {
    listen $address:8443 ssl$sndbuf;
    root $root;
    ssl_certificate $certdir/untrusted.pem;
    ssl_certificate_key $certdir/untrusted.key;
  }
}
CONF
exec /usr/sbin/nginx -e "$workdir/error.log" -p "$workdir" -c "$workdir/nginx.conf"
