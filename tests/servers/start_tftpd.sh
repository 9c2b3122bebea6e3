#!/bin/sh
# Serves ROOT by TFTP on 127.0.0.1:69 (tftpd-hpa). Run it inside the
# recorder: the port is the device loopback's. tftpd-hpa cannot resolve a
# bind address on a network with loopback only, so it gets its socket bound
# here, as from inetd, and serves until it has been idle for 10 minutes.
set -eu
root=$1
exec python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 69))
os.dup2(s.fileno(), 0)
os.execv("/usr/sbin/in.tftpd", ["in.tftpd", "--timeout", "600", "--user", "root", "--secure", sys.argv[1]])
' "$root"
