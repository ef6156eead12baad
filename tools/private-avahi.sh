#!/usr/bin/env bash
# Starts, in the current network namespace, a D-Bus system bus of its own and an Avahi daemon on
# it, for tests that need a real DNS-SD responder without touching the machine's own: the bus
# listens on FOLDER/bus, the daemon answers for HOST.local (on INTERFACE only, when given) and
# keeps its pid file in a private mount of /run/avahi-daemon. Needs root.
#
# Usage: tools/private-avahi.sh FOLDER HOST [INTERFACE]
# Prints the bus address to use (DBUS_SYSTEM_BUS_ADDRESS=...) once the daemon is up, and writes
# the pids of the bus and the daemon to FOLDER/pids, to be ended by the caller. Exit status 0 when
# both are up; 77 when they cannot be started here (the reason on standard error).
# A bus already running in FOLDER is kept: only a daemon is started (again) on it, and its pid
# written to FOLDER/avahi.pid. With BUS_ONLY=1 no daemon is started.
set -uo pipefail
folder=$1
host=$2
interface=${3:-}
mkdir -p "$folder"
for program in dbus-daemon avahi-daemon unshare; do
  command -v "$program" >/dev/null || { echo "private-avahi: $program is not installed" >&2; exit 77; }
done
[ "$(id -u)" = 0 ] || { echo "private-avahi: needs root (avahi-daemon's pid file)" >&2; exit 77; }

cat > "$folder/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$folder/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat > "$folder/avahi.conf" <<CONF
[server]
host-name=$host
use-ipv4=yes
use-ipv6=no
${interface:+allow-interfaces=$interface}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[rlimits]
CONF

export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$folder/bus
if [ -e "$folder/bus.pid" ] && kill -0 "$(cat "$folder/bus.pid")" 2>/dev/null; then
  bus=$(cat "$folder/bus.pid")
else
  dbus-daemon --config-file="$folder/bus.conf" --nofork --nopidfile >"$folder/bus.log" 2>&1 &
  bus=$!
  echo "$bus" > "$folder/bus.pid"
  for _ in $(seq 100); do [ -S "$folder/bus" ] && break; sleep 0.02; done
fi
if [ "${BUS_ONLY:-0}" = 1 ]; then
  echo "$bus" > "$folder/pids"
  echo "DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS"
  exit 0
fi
mkdir -p /run/avahi-daemon
unshare -m --propagation private sh -c \
  'mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f "$1" --no-chroot --no-drop-root --no-rlimits' \
  sh "$folder/avahi.conf" >"$folder/avahi.log" 2>&1 &
avahi=$!
echo "$bus $avahi" > "$folder/pids"
echo "$avahi" > "$folder/avahi.pid"
for _ in $(seq 250); do
  if grep -q "Server startup complete" "$folder/avahi.log" 2>/dev/null; then
    echo "DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS"
    exit 0
  fi
  kill -0 "$avahi" 2>/dev/null || break
  sleep 0.02
done
echo "private-avahi: avahi-daemon did not start: $(tail -n 3 "$folder/avahi.log")" >&2
kill "$avahi" 2>/dev/null
exit 77
