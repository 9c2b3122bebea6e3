#!/usr/bin/env bats
# The recorder's link to a test bridge (--net): recorders on one bridge reach
# each other at their addresses, and only there. The bridge lives in a network
# namespace of the test's own, so nothing reaches the machine's network.

setup() {
  SRC=${UPDATE_SRC:-$(cd "$BATS_TEST_DIRNAME/../.." && pwd)}
  RECORDER=$SRC/sim/recorder
  S=$BATS_TEST_TMPDIR/state
  NS=recnet-$$-$BATS_TEST_NUMBER
  ip netns add "$NS"
  ip -n "$NS" link add br0 type bridge
  ip -n "$NS" link set br0 up
}

teardown() {
  if [[ -n ${LISTENER:-} ]]; then kill "$LISTENER" 2>/dev/null || true; fi
  ip netns pids "$NS" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
}

@test "two recorders on one bridge reach each other at their addresses" {
  mkdir -p "$S/a" "$S/b"
  # A listens on its address for one line (deadline 20 s) ...
  ip netns exec "$NS" "$RECORDER" --state "$S/a" --net br0:198.18.0.1/15 -- python3 -c "
import socket
s = socket.create_server(('198.18.0.1', 7000))
s.settimeout(20)
open('$S/a/listening', 'w').close()
c, peer = s.accept()
open('$S/a/heard', 'w').write('%s %s' % (peer[0], c.makefile().readline().strip()))" &
  LISTENER=$!
  for _ in $(seq 200); do [ -e "$S/a/listening" ] && break; sleep 0.05; done
  [ -e "$S/a/listening" ]

  # ... B's eth0 has the address and the MAC made from it, on the bridge's
  # port r + the address in hex, and a route to its own subnet only.
  run ip netns exec "$NS" "$RECORDER" --state "$S/b" --net br0:198.18.1.12/15 -- sh -c '
    ip -o -4 addr show eth0 | awk "{print \$4}"
    cat /sys/class/net/eth0/address
    ip route show
    echo hello | python3 -c "
import socket, sys
c = socket.create_connection((\"198.18.0.1\", 7000), timeout=10)
c.sendall(sys.stdin.buffer.read())"'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = 198.18.1.12/15 ]
  [ "${lines[1]}" = 02:00:c6:12:01:0c ]
  [[ ${lines[2]} == "198.18.0.0/15 dev eth0 "* ]]
  [ "${#lines[@]}" -eq 3 ]
  wait "$LISTENER"
  LISTENER=
  [ "$(cat "$S/a/heard")" = "198.18.1.12 hello" ]
}

@test "while the device runs its link is a port of the bridge, and goes with the device" {
  ip netns exec "$NS" "$RECORDER" --state "$S" --net br0:198.18.1.12/15 -- sh -c "touch $S/up; exec sleep 30" &
  LISTENER=$!
  for _ in $(seq 200); do [ -e "$S/up" ] && break; sleep 0.05; done
  [ -e "$S/up" ]
  [[ $(ip -n "$NS" -o link show rc612010c) == *"master br0"* ]]
  kill -TERM "$LISTENER"
  wait "$LISTENER" || true
  LISTENER=
  # The same address again: the link of the run before gives way.
  run ip netns exec "$NS" "$RECORDER" --state "$S" --net br0:198.18.1.12/15 -- true
  [ "$status" -eq 0 ]
  for _ in $(seq 100); do ip -n "$NS" link show rc612010c >/dev/null 2>&1 || break; sleep 0.05; done
  run ip -n "$NS" -o link show
  [[ $output != *rc612010c* ]]
}

@test "a --net that is not BRIDGE:ADDRESS/PREFIX of an existing bridge is refused" {
  ip -n "$NS" link add v0 type veth peer name v1
  while read -r net message; do
    run ip netns exec "$NS" "$RECORDER" --state "$S" --net "$net" -- true </dev/null
    [ "$status" -eq 2 ]
    [[ $output == *"recorder: --net $net: $message"* ]]
  done <<'EOF'
br0:198.18.1.256/15 not an IPv4 address
br0:198.18.1.2/33 prefix not from 1 to 32
br0:198.18.1.2/0 prefix not from 1 to 32
br0:198.18.1.2 not BRIDGE:ADDRESS/PREFIX (an IPv4 address)
br0:fe80::1/64 not BRIDGE:ADDRESS/PREFIX (an IPv4 address)
nosuch:198.18.1.2/15 no bridge nosuch in this network namespace
v0:198.18.1.2/15 no bridge v0 in this network namespace
EOF
}
