#!/bin/sh
# Serves ROOT by nginx in the foreground on 127.0.0.1: HTTP on 80, HTTPS on
# 443 with CERTDIR/server.pem, and HTTPS on 8443 with CERTDIR/untrusted.pem
# (both from make_test_ca.sh). Byte ranges are nginx's own.
set -eu
workdir=$1 root=$2 certdir=$3
mkdir -p "$workdir/tmp"
cat > "$workdir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $workdir/nginx.pid;
error_log $workdir/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $workdir/tmp;
  proxy_temp_path $workdir/tmp;
  fastcgi_temp_path $workdir/tmp;
  uwsgi_temp_path $workdir/tmp;
  scgi_temp_path $workdir/tmp;
  sendfile on;
  default_type application/octet-stream;
  server { listen 127.0.0.1:80; root $root; }
  server {
    listen 127.0.0.1:443 ssl;
    root $root;
    ssl_certificate $certdir/server.pem;
    ssl_certificate_key $certdir/server.key;
  }
  server {
    listen 127.0.0.1:8443 ssl;
    root $root;
    ssl_certificate $certdir/untrusted.pem;
    ssl_certificate_key $certdir/untrusted.key;
  }
}
CONF
exec /usr/sbin/nginx -e "$workdir/error.log" -p "$workdir" -c "$workdir/nginx.conf"
