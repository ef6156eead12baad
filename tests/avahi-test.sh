#!/usr/bin/env bash
# The session's announcement against a real Avahi daemon, in a network namespace of its own with
# one TAP interface (no peer: nothing leaves the namespace) and a private D-Bus system bus
# (tools/private-avahi.sh):
#   - without a daemon: chatcli --list says it cannot look (exit 2), chatserverd says in one line
#     that it is not announced and serves a chatcli that joins by address as before;
#   - with a bus but no daemon yet: chatserverd waits for it, announces once it runs, notices it
#     going and announces again once it is back;
#   - with one, and a service of the host's name already announced: chatserverd takes the next
#     name ("vexlotest #2"), says where it is, avahi-browse sees port 47624 and the three TXT
#     records, chatcli --list lists it, chatcli - joins it and chats, the players record follows,
#     and the service is withdrawn when chatserverd stops.
# Usage: tests/avahi-test.sh BIN_FOLDER TOOLS_FOLDER. Exit status 0 when all holds, 1 when
# something does not, 77 (skipped) when the namespace or the daemon cannot be had here.
set -uo pipefail
BIN=$(cd "$1" && pwd)
TOOLS=$(cd "$2" && pwd)
skip() { echo "avahi-test: skipped: $*"; exit 77; }

[ "$(id -u)" = 0 ] || skip "needs root (a network namespace, a TAP device, avahi-daemon's pid file)"
for program in avahi-daemon dbus-daemon avahi-browse avahi-publish unshare ip; do
  command -v "$program" >/dev/null || skip "$program is not installed (tools/packages.txt)"
done
if [ -z "${VEXLO_AVAHI_TEST_INSIDE:-}" ]; then
  VEXLO_AVAHI_TEST_INSIDE=1 exec unshare -n "$0" "$@" || skip "cannot make a network namespace"
fi

ip link set lo up
ip tuntap add dev vx0 mode tap 2>/dev/null || skip "cannot make a TAP device"
ip link set vx0 multicast on up && ip addr add 10.77.9.1/24 dev vx0 || skip "cannot set up vx0"

WORK=$(mktemp -d /tmp/vexlo-avahi-XXXXXX)
PIDS=()
FAILED=0
started=$EPOCHREALTIME
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  wait 2>/dev/null
  [ "${KEEP_WORK:-0}" = 1 ] && echo "avahi-test: kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
say() { echo "avahi-test: $*"; }
# The programs run from a folder of their own, so that their debug logs land there.
cp "$BIN/chatserverd" "$BIN/chatcli" "$WORK/" && BIN=$WORK
fail() { say "FAIL: $*"; FAILED=1; }
# Waits up to $2 tenths of a second for the pattern $3 in the file $1.
wait_for() {
  for _ in $(seq "$2"); do grep -qF -- "$3" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
start_server() {
  (cd "$WORK" && exec "$BIN/chatserverd") > "$WORK/server.out" 2> "$WORK/server.err" &
  SERVER=$!
  PIDS+=("$SERVER")
  wait_for "$WORK/server.out" 50 "hosting a session" || fail "chatserverd did not start: $(cat "$WORK/server.err")"
}
stop_server() {
  kill -TERM "$SERVER"
  wait "$SERVER"
  local status=$?
  [ "$status" = 0 ] || fail "chatserverd ended with $status"
}
# A chatcli that sends one line and leaves: $1 the address (or -), $2 the output file.
chat_once() {
  (echo "hello from $2"; sleep 1) | timeout 20 "$BIN/chatcli" "$1" > "$WORK/$2" 2>&1
}

# --- Without a daemon: no bus at all, whatever the machine runs. ---------------------------------
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$WORK/no-bus
"$BIN/chatcli" --list > "$WORK/list0.out" 2>&1
status=$?
[ "$status" = 2 ] || fail "chatcli --list without a daemon ended with $status, not 2"
grep -q "^chatcli: cannot look for sessions on the LAN: avahi-daemon is not running" "$WORK/list0.out" ||
  fail "chatcli --list without a daemon said: $(cat "$WORK/list0.out")"
start_server
lines=$(grep -c "not announced on the LAN" "$WORK/server.out")
[ "$lines" = 1 ] || fail "chatserverd without a daemon said 'not announced' $lines times"
grep -q "^chatserverd: reachable at 10.77.9.1$" "$WORK/server.out" ||
  fail "chatserverd without a daemon did not name its address: $(cat "$WORK/server.out")"
chat_once 10.77.9.1 nodaemon.out
grep -q "^\[1\] hello from nodaemon.out$" "$WORK/nodaemon.out" ||
  fail "a chatcli did not chat through chatserverd without a daemon: $(cat "$WORK/nodaemon.out")"
stop_server
say "without a daemon: chatcli --list exit 2, chatserverd says so in one line and serves"

# --- A bus without a daemon, then the daemon coming, going and coming back. ---------------------
address=$(BUS_ONLY=1 "$TOOLS/private-avahi.sh" "$WORK/avahi" vexlotest vx0) || skip "the private D-Bus bus did not start"
export "${address?}"
PIDS+=("$(cat "$WORK/avahi/bus.pid")")
start_server
wait_for "$WORK/server.out" 50 "chatserverd: not announced on the LAN: avahi-daemon is not running (Daemon not running); clients join by address (announced once avahi-daemon runs)" ||
  fail "chatserverd did not wait for the daemon: $(cat "$WORK/server.out")"
start_daemon() {
  "$TOOLS/private-avahi.sh" "$WORK/avahi" vexlotest vx0 > /dev/null || skip "the private avahi-daemon did not start"
  AVAHI=$(cat "$WORK/avahi/avahi.pid")
  PIDS+=("$AVAHI")
}
start_daemon
wait_for "$WORK/server.out" 50 'chatserverd: announced on the LAN as "vexlotest" (_vexlo-chat._tcp on vexlotest.local)' ||
  fail "chatserverd did not announce once the daemon ran: $(cat "$WORK/server.out")"
kill -TERM "$AVAHI"
wait_for "$WORK/server.out" 50 "chatserverd: no longer announced on the LAN: avahi-daemon went away; clients join by address (announced again once avahi-daemon is back)" ||
  fail "chatserverd did not notice the daemon going: $(cat "$WORK/server.out")"
for _ in $(seq 50); do kill -0 "$AVAHI" 2>/dev/null || break; sleep 0.1; done
start_daemon
for _ in $(seq 50); do
  [ "$(grep -c 'chatserverd: announced on the LAN as "vexlotest"' "$WORK/server.out")" = 2 ] && break
  sleep 0.1
done
[ "$(grep -c 'chatserverd: announced on the LAN as "vexlotest"' "$WORK/server.out")" = 2 ] ||
  fail "chatserverd did not announce again once the daemon was back: $(cat "$WORK/server.out")"
stop_server
say "a bus without a daemon: chatserverd waits for it, announces once it runs, and again after its restart"

# --- With a daemon. ------------------------------------------------------------------------------
"$BIN/chatcli" --list > "$WORK/list1.out" 2>&1
status=$?
[ "$status" = 1 ] || fail "chatcli --list with nothing announced ended with $status, not 1"

# Another service of the host's name, on another port: chatserverd must take the next name.
avahi-publish -s vexlotest _vexlo-chat._tcp 47625 txtvers=1 > "$WORK/publish.out" 2>&1 &
PIDS+=("$!")
wait_for "$WORK/publish.out" 50 "Established" || fail "avahi-publish did not establish its service"

start_server
wait_for "$WORK/server.out" 50 'chatserverd: announced on the LAN as "vexlotest #2"' ||
  fail "chatserverd did not announce itself as vexlotest #2: $(cat "$WORK/server.out")"
grep -q "^chatserverd: reachable at 10.77.9.1 and as vexlotest.local$" "$WORK/server.out" ||
  fail "chatserverd did not say where it is: $(cat "$WORK/server.out")"
timeout 10 avahi-browse -rtp _vexlo-chat._tcp > "$WORK/browse1.out" 2>&1
expected='=;vx0;IPv4;vexlotest\032\0352;_vexlo-chat._tcp;local;vexlotest.local;10.77.9.1;47624;"txtvers=1" "protocol=1" "players=0/8"'
grep -qF -- "$expected" "$WORK/browse1.out" || fail "avahi-browse did not see it: $(cat "$WORK/browse1.out")"

"$BIN/chatcli" --list > "$WORK/list2.out" 2> "$WORK/list2.err"
status=$?
[ "$status" = 0 ] || fail "chatcli --list ended with $status: $(cat "$WORK/list2.err")"
grep -qxF -- "$(printf 'vexlotest #2\t10.77.9.1\t47624\t0/8')" "$WORK/list2.out" ||
  fail "chatcli --list printed: $(cat "$WORK/list2.out")"

# The players record as a fresh look sees it (avahi-browse resolves each service once): waits up
# to 5 s for $1.
players_become() {
  for _ in $(seq 10); do
    timeout 10 avahi-browse -rtp _vexlo-chat._tcp 2>&1 | grep -F '47624;' | grep -qF -- "\"players=$1\"" &&
      return 0
    sleep 0.5
  done
  return 1
}

# A browser that watches from here on, for the withdrawal.
avahi-browse -p _vexlo-chat._tcp > "$WORK/browse2.out" 2>&1 &
PIDS+=("$!")
(echo "hello from dash"; sleep 4) | timeout 20 "$BIN/chatcli" - > "$WORK/dash.out" 2>&1 &
DASH=$!
players_become 1/8 || fail "the players record did not follow the join"
wait "$DASH" || fail "chatcli - ended with $?: $(cat "$WORK/dash.out")"
grep -q '^chatcli: found "vexlotest #2" at 10.77.9.1 on the LAN$' "$WORK/dash.out" &&
  grep -q "^\[1\] hello from dash$" "$WORK/dash.out" ||
  fail "chatcli - did not join and chat: $(cat "$WORK/dash.out")"
players_become 0/8 || fail "the players record did not follow the leave"
stop_server
wait_for "$WORK/browse2.out" 50 '-;vx0;IPv4;vexlotest\032\0352;_vexlo-chat._tcp;local' ||
  fail "the service was not withdrawn: $(cat "$WORK/browse2.out")"

took=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
if [ "$FAILED" = 0 ]; then
  say "with a daemon: announced as \"vexlotest #2\" after a clash, seen by avahi-browse, listed and joined by chatcli, players followed, withdrawn (${took} s)"
fi
exit "$FAILED"
