#!/usr/bin/env bash
# make lan-test: the chat on an emulated LAN. Three network namespaces: the server's host and two
# client hosts, each client host joined to the server's by a cable of its own (lan_link) that
# delays every frame by DELAY +- JITTER ms, drops LOSS percent of them, and can be cut. The real
# chatserverd runs on the server's host and chatcli on the client hosts. Scenarios, each with its
# figures:
#   delivery    two chatters, every line in order at both
#   partition   one client host cut off for 10 s during the chat, then back: no one cut, no
#               line lost
#   churn       players joining and leaving in loops (leaving cleanly or killed) beside two
#               steady chatters for CHURN_SECONDS: the steady ones never cut, every line arrives
#   joins       three chatcli started at once, JOIN_ROUNDS times: none cut
#   vanish      a client host whose cable is cut for good, while idle and while others chat: the
#               server frees the slot and the client notices its lost server, within 60 s
#   discovery   an avahi-daemon on the server's host and on host 1 (each with a D-Bus bus of its
#               own, tools/private-avahi.sh): chatserverd announces its session, avahi-browse on
#               host 1 sees its port and records, chatcli --list lists it, chatcli - joins it, and
#               the chat window finds and joins it from its offer list (window_discovery_test),
#               no address typed; then without the daemons chatserverd still serves by address
#
# Usage (as root): lan/lan-test.sh [BIN_FOLDER] (default build/bin, with lan_link beside the
# programs). Environment: DELAY (20), JITTER (5), LOSS (1), CHURN_SECONDS (60), JOIN_ROUNDS (20),
# SCENARIOS (all of the above, in that order). Exit status 0 when every scenario passed.
# discovery needs avahi-daemon, dbus-daemon and avahi-utils (tools/packages.txt).
set -uo pipefail

BIN=$(cd "${1:-build/bin}" && pwd)
DELAY=${DELAY:-20}
JITTER=${JITTER:-5}
LOSS=${LOSS:-1}
CHURN_SECONDS=${CHURN_SECONDS:-60}
JOIN_ROUNDS=${JOIN_ROUNDS:-20}
SCENARIOS=${SCENARIOS:-delivery partition churn joins vanish discovery}
TOOLS=$(cd "$(dirname "$0")/../tools" && pwd)
NOTICE_BOUND=60

if [ "$(id -u)" != 0 ]; then
  echo "lan-test: needs root (network namespaces and TAP devices)" >&2
  exit 2
fi
for program in chatserverd chatcli lan_link; do
  [ -x "$BIN/$program" ] || { echo "lan-test: $BIN/$program is missing" >&2; exit 2; }
done

TAG=vx$$
SERVER_NS=$TAG-srv
HOST1_NS=$TAG-h1
HOST2_NS=$TAG-h2
SERVER_ADDR1=10.77.1.1  # the server as host 1 sees it
SERVER_ADDR2=10.77.2.1  # and as host 2 sees it
WORK=$(mktemp -d /tmp/vexlo-lan-XXXXXX)
PIDS=()
FAILED=0

say() { echo "lan-test: $*"; }
fail() { say "FAIL: $*"; FAILED=1; }
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  sleep 0.3
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  for ns in "$SERVER_NS" "$HOST1_NS" "$HOST2_NS"; do ip netns del "$ns" 2>/dev/null; done
  if [ "${KEEP_WORK:-0}" = 1 ]; then say "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# The programs run from a folder of their own, so that their logs land there.
cp "$BIN/chatserverd" "$BIN/chatcli" "$WORK/"
[ -x "$BIN/window_discovery_test" ] && cp "$BIN/window_discovery_test" "$WORK/"

# --- The LAN. ---------------------------------------------------------------------------------
for ns in "$SERVER_NS" "$HOST1_NS" "$HOST2_NS"; do
  ip netns add "$ns" || exit 2
  ip -n "$ns" link set lo up
done
LINK_PIDS=()
start_link() {  # host_ns server_if host_if
  "$BIN/lan_link" "$SERVER_NS" "$2" "$1" "$3" --delay "$DELAY" --jitter "$JITTER" \
    --loss "$LOSS" > "$WORK/link-$3.out" 2> "$WORK/link-$3.err" &
  local pid=$!
  PIDS+=("$pid")
  LINK_PIDS+=("$pid")
  for _ in $(seq 100); do grep -q ready "$WORK/link-$3.out" 2>/dev/null && return 0; sleep 0.05; done
  echo "lan-test: the link $2 <-> $3 did not come up" >&2
  exit 2
}
start_link "$HOST1_NS" vxs1 vxh1
start_link "$HOST2_NS" vxs2 vxh2
LINK1=${LINK_PIDS[0]}
LINK2=${LINK_PIDS[1]}
ip -n "$SERVER_NS" addr add "$SERVER_ADDR1/24" dev vxs1
ip -n "$SERVER_NS" addr add "$SERVER_ADDR2/24" dev vxs2
ip -n "$HOST1_NS" addr add 10.77.1.2/24 dev vxh1
ip -n "$HOST2_NS" addr add 10.77.2.2/24 dev vxh2
ip -n "$SERVER_NS" link set vxs1 up
ip -n "$SERVER_NS" link set vxs2 up
ip -n "$HOST1_NS" link set vxh1 up
ip -n "$HOST2_NS" link set vxh2 up
say "three hosts, two cables of ${DELAY} +- ${JITTER} ms each way and ${LOSS}% loss"


SERVER_PID=
start_server() {
  : > "$WORK/server.out"
  ip netns exec "$SERVER_NS" "$WORK/chatserverd" > "$WORK/server.out" 2> "$WORK/server.err" &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  for _ in $(seq 100); do grep -q "hosting" "$WORK/server.out" && return 0; sleep 0.05; done
  fail "chatserverd did not start: $(cat "$WORK/server.err")"
  exit 1
}
stop_server() {
  kill -TERM "$SERVER_PID" 2>/dev/null
  wait "$SERVER_PID" 2>/dev/null
}

# A chatter: sends "NAME k" every INTERVAL seconds until the script's clock ($SECONDS) reaches
# UNTIL (or the file NAME.stop appears) through chatcli on its host, and starts chatcli again
# whenever it ends before that (a cut). Chatters of one scenario share UNTIL, and each stays 3 s
# after its last line, so that the lines of the others still on their way reach it. Every
# chatcli run is bounded in time. Leaves NAME.sent (the lines written to chatcli), NAME.out,
# NAME.err and NAME.sessions (one line per chatcli run, with its exit status).
chatter() {  # name ns server_addr until interval
  local name=$1 ns=$2 addr=$3 end=$4 interval=$5
  local stop=$WORK/$1.stop
  : > "$WORK/$name.sent"
  : > "$WORK/$name.sessions"
  while [ $SECONDS -lt $end ] && [ ! -e "$stop" ]; do
    {
      local i
      i=$(wc -l < "$WORK/$name.sent")
      # A line sent before the others have joined cannot reach them: the first waits for them.
      [ "$i" = 0 ] && sleep 2
      while [ $SECONDS -lt $end ] && [ ! -e "$stop" ]; do
        i=$((i + 1))
        echo "$name $i" || exit 0
        echo "$name $i" >> "$WORK/$name.sent"
        sleep "$interval"
      done
      sleep 3
    } | ip netns exec "$ns" timeout $((end - SECONDS + 40)) "$WORK/chatcli" "$addr" \
      >> "$WORK/$name.out" 2>> "$WORK/$name.err"
    echo "exit ${PIPESTATUS[1]}" >> "$WORK/$name.sessions"
  done
}

# Cuts of a chatter: its chatcli runs beyond the first, and a last run that failed.
cuts_of() {
  local runs failed
  runs=$(wc -l < "$WORK/$1.sessions")
  failed=$(grep -vc '^exit 0$' "$WORK/$1.sessions")
  echo $((failed > 0 ? failed : runs - 1))
}

# Checks that every line NAME sent reached the chatter whose output is OUT, in order; prints the
# count received.
check_lines() {  # name out
  local sent
  sent=$(wc -l < "$WORK/$1.sent")
  awk -v name="$1" -v sent="$sent" '
    $2 == name { n++; if ($3 != n) { bad = bad " " $3 " for " n } }
    END { printf "%d", n; if (bad != "" || n != sent) exit 1 }' "$WORK/$2.out"
}

report_pair() {  # a b label
  local a=$1 b=$2 label=$3 ok=1 got
  for pair in "$a $b" "$b $a" "$a $a" "$b $b"; do
    set -- $pair
    got=$(check_lines "$1" "$2") || {
      ok=0
      fail "$label: $2 received $got of the $(wc -l < "$WORK/$1.sent") lines of $1 (or out of order)"
    }
  done
  local cuts_a cuts_b
  cuts_a=$(cuts_of "$a")
  cuts_b=$(cuts_of "$b")
  say "$label: $a sent $(wc -l < "$WORK/$a.sent"), $b sent $(wc -l < "$WORK/$b.sent"); cuts: $a $cuts_a, $b $cuts_b"
  [ "$cuts_a" = 0 ] && [ "$cuts_b" = 0 ] || fail "$label: a steady chatter was cut"
  [ $ok = 1 ] && [ "$cuts_a" = 0 ] && [ "$cuts_b" = 0 ] && say "$label: every line arrived, in order, at both"
}

# --- Scenarios. -------------------------------------------------------------------------------

scenario_delivery() {
  start_server
  local until=$((SECONDS + 20))
  chatter alice "$HOST1_NS" "$SERVER_ADDR1" $until 0.1 &
  local a=$!
  chatter bob "$HOST2_NS" "$SERVER_ADDR2" $until 0.1 &
  local b=$!
  PIDS+=("$a" "$b")
  wait "$a" "$b"
  report_pair alice bob delivery
  stop_server
}

scenario_partition() {
  start_server
  local until=$((SECONDS + 30))
  chatter carol "$HOST1_NS" "$SERVER_ADDR1" $until 0.1 &
  local a=$!
  chatter dave "$HOST2_NS" "$SERVER_ADDR2" $until 0.1 &
  local b=$!
  PIDS+=("$a" "$b")
  sleep 5
  kill -USR1 "$LINK2"
  local cut_at
  cut_at=$(now)
  sleep 10
  kill -USR2 "$LINK2"
  say "partition: host 2 cut off for $(elapsed "$cut_at" "$(now)") s, then back"
  wait "$a" "$b"
  report_pair carol dave partition
  stop_server
}

scenario_churn() {
  start_server
  local until=$((SECONDS + CHURN_SECONDS))
  chatter erin "$HOST1_NS" "$SERVER_ADDR1" $until 0.1 &
  local a=$!
  chatter frank "$HOST2_NS" "$SERVER_ADDR2" $until 0.1 &
  local b=$!
  PIDS+=("$a" "$b")
  sleep 2
  local churners=()
  for k in 1 2 3; do
    (
      local ns=$HOST1_NS addr=$SERVER_ADDR1 end=$((SECONDS + CHURN_SECONDS - 6)) n=0
      [ $((k % 2)) = 0 ] && ns=$HOST2_NS addr=$SERVER_ADDR2
      while [ $SECONDS -lt $end ]; do
        n=$((n + 1))
        if [ $((n % 2)) = 0 ]; then
          # Joins, says hello and leaves at the end of its input.
          printf 'passing by %s %s\n' "$k" "$n" |
            ip netns exec "$ns" timeout 30 "$WORK/chatcli" "$addr" > /dev/null 2>> "$WORK/churn.err"
        else
          # Joins, chats a little and is killed, as a crashed program or a closed laptop lid.
          { printf 'here %s %s\n' "$k" "$n"; sleep 2; } | ip netns exec "$ns" "$WORK/chatcli" "$addr" \
            > /dev/null 2>> "$WORK/churn.err" &
          local pid=$!
          sleep "0.$((RANDOM % 9 + 1))"
          kill -KILL "$pid" 2>/dev/null
          wait "$pid" 2>/dev/null
        fi
        echo x >> "$WORK/churn.cycles"
      done
    ) &
    churners+=($!)
  done
  PIDS+=("${churners[@]}")
  wait "$a" "$b" "${churners[@]}"
  say "churn: $(wc -l < "$WORK/churn.cycles") players came and went beside two steady chatters in $CHURN_SECONDS s"
  report_pair erin frank churn
  stop_server
}

scenario_joins() {
  start_server
  local cut=0 total=0
  for round in $(seq "$JOIN_ROUNDS"); do
    local pids=()
    for k in 1 2 3; do
      { sleep 1.5; printf 'round %s from %s\n' "$round" "$k"; sleep 1.5; } |
        ip netns exec "$HOST1_NS" timeout 30 "$WORK/chatcli" "$SERVER_ADDR1" \
          > "$WORK/join-$k.out" 2> "$WORK/join-$k.err" &
      pids+=($!)
    done
    for k in 1 2 3; do
      wait "${pids[$((k - 1))]}"
      local status=$?
      total=$((total + 1))
      # Each must have seen all three lines of the round and left cleanly.
      if [ $status != 0 ] || [ "$(grep -c "round $round from" "$WORK/join-$k.out")" != 3 ]; then
        cut=$((cut + 1))
      fi
    done
  done
  say "joins: $cut of $total chatcli started three at a time were cut or missed a line"
  [ $cut = 0 ] || fail "joins: $cut of $total cut"
  stop_server
}

# The host's cable is cut while its chatcli sits in the session; how long until the server has
# freed the slot (its status line says OffLine) and the client has noticed (it ends).
vanish_once() {  # label with_traffic
  local label=$1 traffic=$2
  start_server
  local stay=$WORK/vanish-$label
  { while [ ! -e "$stay.stop" ]; do sleep 0.2; done; } |
    ip netns exec "$HOST2_NS" timeout $((NOTICE_BOUND + 90)) "$WORK/chatcli" "$SERVER_ADDR2" \
      > "$stay.out" 2> "$stay.err" &
  local victim=$!
  PIDS+=("$victim")
  local id=
  for _ in $(seq 100); do
    id=$(sed -n 's/.* as ID \([0-9]*\)$/\1/p' "$stay.err")
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { fail "vanish $label: the client did not join: $(cat "$stay.err")"; stop_server; return; }
  local talker=
  if [ "$traffic" = 1 ]; then
    chatter grace "$HOST1_NS" "$SERVER_ADDR1" $((SECONDS + NOTICE_BOUND + 30)) 0.2 &
    talker=$!
    PIDS+=("$talker")
  fi
  # On line at the server's tick, and a moment of quiet, then the cable goes.
  for _ in $(seq 50); do grep -q "^ID $id: OnLine" "$WORK/server.out" && break; sleep 0.1; done
  sleep 3
  kill -USR1 "$LINK2"
  local cut_at server_at= client_at=
  cut_at=$(now)
  local until=$((SECONDS + NOTICE_BOUND + 30))
  while [ $SECONDS -lt $until ] && { [ -z "$server_at" ] || [ -z "$client_at" ]; }; do
    # The ID was on line before the cut: its latest status line says when it went.
    if [ -z "$server_at" ] && grep "^ID $id: " "$WORK/server.out" | tail -n 1 | grep -q OffLine; then
      server_at=$(now)
    fi
    if [ -z "$client_at" ] && ! kill -0 "$victim" 2>/dev/null; then client_at=$(now); fi
    sleep 0.2
  done
  kill -USR2 "$LINK2"
  local server_s=">$((NOTICE_BOUND + 30))" client_s=">$((NOTICE_BOUND + 30))"
  [ -n "$server_at" ] && server_s=$(elapsed "$cut_at" "$server_at")
  [ -n "$client_at" ] && client_s=$(elapsed "$cut_at" "$client_at")
  say "vanish ($label): the server freed the slot after $server_s s, the client noticed its lost server after $client_s s"
  for t in "$server_s" "$client_s"; do
    awk -v t="$t" -v b="$NOTICE_BOUND" 'BEGIN { exit !(t + 0 > 0 && t + 0 <= b) }' ||
      fail "vanish ($label): not noticed within $NOTICE_BOUND s"
  done
  touch "$stay.stop" "$WORK/grace.stop"
  wait "$victim" 2>/dev/null
  [ -n "$talker" ] && wait "$talker" 2>/dev/null
  rm -f "$WORK/grace.stop"
  stop_server
}

scenario_vanish() {
  vanish_once idle 0
  vanish_once busy 1
}

# Avahi daemons of their own on the server's host and on host 1; the addresses of their buses go
# to the programs through DBUS_SYSTEM_BUS_ADDRESS. Prints the bus address.
SERVER_BUS=
HOST1_BUS=
AVAHI_PIDS=()
start_avahi() {  # ns folder host-name interfaces...
  local ns=$1 folder=$2 name=$3 line
  shift 3
  line=$(ip netns exec "$ns" "$TOOLS/private-avahi.sh" "$folder" "$name" "$(IFS=,; echo "$*")") ||
    return 1
  echo "${line#DBUS_SYSTEM_BUS_ADDRESS=}"
}
# The bus and the daemon of each started, to be ended by their pids.
note_avahi_pids() {
  local folder bus_pid avahi_pid
  for folder in "$@"; do
    [ -e "$folder/pids" ] || continue
    read -r bus_pid avahi_pid < "$folder/pids"
    PIDS+=("$bus_pid" "$avahi_pid")
    AVAHI_PIDS+=("$bus_pid" "$avahi_pid")
  done
}

scenario_discovery() {
  local began=$EPOCHREALTIME
  SERVER_BUS=$(start_avahi "$SERVER_NS" "$WORK/avahi-srv" vexlo-srv vxs1 vxs2)
  local server_up=$?
  HOST1_BUS=$(start_avahi "$HOST1_NS" "$WORK/avahi-h1" vexlo-h1 vxh1)
  local host1_up=$?
  note_avahi_pids "$WORK/avahi-srv" "$WORK/avahi-h1"
  if [ $server_up != 0 ] || [ $host1_up != 0 ]; then
    fail "discovery: the avahi daemons did not start (is avahi-daemon installed?)"
    return
  fi
  : > "$WORK/server.out"
  ip netns exec "$SERVER_NS" env DBUS_SYSTEM_BUS_ADDRESS="$SERVER_BUS" "$WORK/chatserverd" \
    > "$WORK/server.out" 2> "$WORK/server.err" &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  local _
  for _ in $(seq 100); do grep -q "announced on the LAN as" "$WORK/server.out" && break; sleep 0.1; done
  grep -q '^chatserverd: announced on the LAN as "vexlo-srv"' "$WORK/server.out" ||
    fail "discovery: chatserverd did not announce: $(cat "$WORK/server.out" "$WORK/server.err")"
  grep -q "^chatserverd: reachable at $SERVER_ADDR1, $SERVER_ADDR2 and as vexlo-srv.local$" \
    "$WORK/server.out" || fail "discovery: chatserverd did not say where it is: $(cat "$WORK/server.out")"
  local announced=$EPOCHREALTIME

  # What host 1 hears: a browse, chatcli --list, chatcli -.
  local seen=
  for _ in $(seq 20); do
    ip netns exec "$HOST1_NS" env DBUS_SYSTEM_BUS_ADDRESS="$HOST1_BUS" \
      timeout 10 avahi-browse -rtp _vexlo-chat._tcp > "$WORK/browse.out" 2>&1
    grep -qF '=;vxh1;IPv4;vexlo-srv;_vexlo-chat._tcp;local;vexlo-srv.local;10.77.1.1;47624;"txtvers=1" "protocol=1" "players=0/8"' \
      "$WORK/browse.out" && { seen=$EPOCHREALTIME; break; }
    sleep 0.5
  done
  [ -n "$seen" ] && say "discovery: avahi-browse on host 1 saw it $(elapsed "$announced" "$seen") s after the announcement" ||
    fail "discovery: avahi-browse on host 1 did not see it: $(cat "$WORK/browse.out")"
  ip netns exec "$HOST1_NS" env DBUS_SYSTEM_BUS_ADDRESS="$HOST1_BUS" "$WORK/chatcli" --list \
    > "$WORK/list.out" 2> "$WORK/list.err"
  local status=$?
  grep -qxF "$(printf 'vexlo-srv\t10.77.1.1\t47624\t0/8')" "$WORK/list.out" && [ $status = 0 ] &&
    say "discovery: chatcli --list on host 1: $(tr '\t' ' ' < "$WORK/list.out")" ||
    fail "discovery: chatcli --list ended with $status: $(cat "$WORK/list.out" "$WORK/list.err")"
  local t0=$EPOCHREALTIME
  (echo "found you"; sleep 3) | ip netns exec "$HOST1_NS" env DBUS_SYSTEM_BUS_ADDRESS="$HOST1_BUS" \
    timeout 30 "$WORK/chatcli" - > "$WORK/dash.out" 2> "$WORK/dash.err"
  status=$?
  grep -q '^chatcli: found "vexlo-srv" at 10.77.1.1 on the LAN$' "$WORK/dash.err" &&
    grep -q '^\[1\] found you$' "$WORK/dash.out" && [ $status = 0 ] &&
    say "discovery: chatcli - on host 1 found and joined it, and chatted (in $(elapsed "$t0" "$EPOCHREALTIME") s, 2 s of them listening, until its input ended)" ||
    fail "discovery: chatcli - ended with $status: $(cat "$WORK/dash.out" "$WORK/dash.err")"

  if [ -x "$WORK/window_discovery_test" ]; then
    ip netns exec "$HOST1_NS" env DBUS_SYSTEM_BUS_ADDRESS="$HOST1_BUS" QT_QPA_PLATFORM=offscreen \
      VEXLO_LAN_SESSION=vexlo-srv VEXLO_LAN_ADDRESS=10.77.1.1 \
      ${VEXLO_WINDOW_SHOT:+VEXLO_WINDOW_SHOT=$VEXLO_WINDOW_SHOT} \
      timeout 90 "$WORK/window_discovery_test" --gtest_brief=1 > "$WORK/window.out" 2>&1
    status=$?
    [ $status = 0 ] && grep -q "joined it and chatted" "$WORK/window.out" &&
      say "discovery: the chat window on host 1: $(grep '^window-discovery:' "$WORK/window.out" | tr '\n' ' ')" ||
      fail "discovery: the chat window did not find and join it ($status): $(tail -20 "$WORK/window.out")"
  else
    say "discovery: the chat window was not built here; its part is left out"
  fi
  stop_server
  grep -q "^chatserverd: stopping" "$WORK/server.out" || fail "discovery: chatserverd did not stop cleanly"

  # Without the daemons: chatserverd says so in one line and serves by address as before.
  local pid
  for pid in "${AVAHI_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${AVAHI_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  : > "$WORK/server.out"
  ip netns exec "$SERVER_NS" env DBUS_SYSTEM_BUS_ADDRESS="$SERVER_BUS" "$WORK/chatserverd" \
    > "$WORK/server.out" 2> "$WORK/server.err" &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  for _ in $(seq 100); do grep -q "hosting" "$WORK/server.out" && break; sleep 0.05; done
  [ "$(grep -c 'not announced on the LAN: avahi-daemon is not running' "$WORK/server.out")" = 1 ] ||
    fail "discovery: without a daemon chatserverd said: $(cat "$WORK/server.out")"
  (echo "by address"; sleep 2) | ip netns exec "$HOST1_NS" timeout 30 "$WORK/chatcli" "$SERVER_ADDR1" \
    > "$WORK/plain.out" 2> "$WORK/plain.err"
  grep -q '^\[1\] by address$' "$WORK/plain.out" &&
    say "discovery: without the daemons chatserverd says so in one line and serves by address" ||
    fail "discovery: without the daemons a chatcli could not chat: $(cat "$WORK/plain.out" "$WORK/plain.err")"
  stop_server
  say "discovery: took $(elapsed "$began" "$EPOCHREALTIME") s"
}

for scenario in $SCENARIOS; do
  say "--- $scenario"
  "scenario_$scenario"
done
if [ $FAILED = 0 ]; then say "all scenarios passed"; else say "some scenarios FAILED"; fi
exit $FAILED
