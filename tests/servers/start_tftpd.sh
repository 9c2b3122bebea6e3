#!/bin/sh
# Serves ROOT by TFTP on 127.0.0.1:69 in the foreground (tftpd-hpa). Run it
# inside the recorder: the port is the device loopback's.
set -eu
root=$1
exec /usr/sbin/in.tftpd --foreground --listen --address 127.0.0.1:69 --user root --secure "$root"
