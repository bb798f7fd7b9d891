#!/bin/sh
# Runs a test program beside an avahi-daemon of its own on a private D-Bus
# system bus (DBUS_SYSTEM_BUS_ADDRESS), publishing on the loopback interface
# only, so that nothing reaches the real network and a daemon the machine
# runs is not disturbed. Where that cannot be done (not root, no avahi-daemon
# or dbus-daemon, no private mount namespace), the program runs without it and
# skips with the reason in LUMORA_TEST_AVAHI_SKIP.
# Usage: with-avahi.sh PROGRAM [ARGS...]
set -u
program=$1
shift
run_without() {
  export LUMORA_TEST_AVAHI_SKIP="$1"
  echo "with-avahi: $1"
  exec "$program"
}
[ "$(id -u)" -eq 0 ] || run_without "avahi-daemon needs root to run"
command -v avahi-daemon >/dev/null 2>&1 || run_without "avahi-daemon is not installed"
command -v dbus-daemon >/dev/null 2>&1 || run_without "dbus-daemon is not installed"
command -v unshare >/dev/null 2>&1 || run_without "unshare is not installed"

dir=$(mktemp -d)
bus_pid=
avahi_pid=
cleanup() {
  [ -n "$avahi_pid" ] && kill "$avahi_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  sleep 0.2
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <!-- A test announces hundreds of classes, each on a connection of its own. -->
  <limit name="max_connections_per_user">2048</limit>
  <limit name="max_completed_connections">2048</limit>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat > "$dir/avahi.conf" <<CONF
[server]
host-name=lumora-test-$$
use-ipv4=yes
use-ipv6=yes
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
CONF

dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile > "$dir/bus.log" 2>&1 &
bus_pid=$!
for _ in $(seq 50); do [ -S "$dir/bus" ] && break; sleep 0.1; done
[ -S "$dir/bus" ] || { cat "$dir/bus.log"; run_without "the private D-Bus bus did not start"; }
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"

# The daemon's pid file and socket live in /run/avahi-daemon: a private
# mount there keeps a daemon the machine runs out of the way.
mkdir -p /run/avahi-daemon
unshare --mount --propagation private sh -c \
  'mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$1"' \
  sh "$dir/avahi.conf" > "$dir/avahi.log" 2>&1 &
avahi_pid=$!
for _ in $(seq 100); do
  grep -q "Server startup complete" "$dir/avahi.log" && break
  kill -0 "$avahi_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "Server startup complete" "$dir/avahi.log"; then
  tail -n 5 "$dir/avahi.log"
  kill "$avahi_pid" 2>/dev/null
  avahi_pid=
  run_without "the private avahi-daemon did not start (see its log above)"
fi
echo "with-avahi: avahi-daemon on a private bus, publishing on lo"
export LUMORA_TEST_AVAHI=1
"$program" "$@"
status=$?
exit "$status"
