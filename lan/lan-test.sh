#!/usr/bin/env bash
# make lan-test: the chat on an emulated LAN. Three network namespaces: the server's host and two
# client hosts, each client host joined to the server's by a cable of its own that delays every
# frame by DELAY +- JITTER ms (uniform, in order), drops LOSS percent of them in each direction,
# and can be cut. A cable is two vde_switch, one in each namespace with a TAP device as its port
# to that host, and a vde wirefilter between them; a cut is an nftables rule at both ends that
# drops every frame coming in, as a pulled cable or a host gone from the Wi-Fi. The real
# chatserverd runs on the server's host and chatcli on the client hosts. Scenarios, each with its
# figures:
#   delivery    two chatters, every line in order at both
#   partition   one client host cut off for 10 s during the chat, then back: no one cut, no
#               line lost
#   churn       players joining and leaving in loops (leaving cleanly or killed) beside two
#               steady chatters for CHURN_SECONDS: the steady ones never cut, every line arrives
#   joins       three chatcli started at once, JOIN_ROUNDS times; the round's lines are sent once
#               all three have joined: each joins, none is cut, each gets every line sent after
#               that and leaves cleanly; the slowest join of a round, median and maximum
#   vanish      a client host whose cable is cut for good, while idle and while the server is
#               sending to it (VANISH_ROUNDS times): the server frees the slot and the client
#               notices its lost server, within NOTICE_BOUND s
#   discovery   an avahi-daemon on the server's host and on host 1 (each with a D-Bus bus of its
#               own, tools/private-avahi.sh): chatserverd announces its session, avahi-browse on
#               host 1 sees its port and records, chatcli --list lists it, chatcli - joins it, and
#               the chat window finds and joins it from its offer list (window_discovery_test),
#               no address typed; then without the daemons chatserverd still serves by address
#
# Usage (as root): lan/lan-test.sh [BIN_FOLDER] (default build/bin). Needs vde_switch,
# wirefilter and nft (lan/packages.txt; `make lan-test` installs them). Environment: DELAY (20),
# JITTER (5), LOSS (1), CHURN_SECONDS (60), JOIN_ROUNDS (20), VANISH_ROUNDS (1), NOTICE_BOUND
# (45), SCENARIOS (all of the above, in that order). Exit status 0 when every scenario passed.
# discovery needs avahi-daemon, dbus-daemon and avahi-utils (tools/packages.txt).
set -uo pipefail

BIN=$(cd "${1:-build/bin}" && pwd)
DELAY=${DELAY:-20}
JITTER=${JITTER:-5}
LOSS=${LOSS:-1}
CHURN_SECONDS=${CHURN_SECONDS:-60}
JOIN_ROUNDS=${JOIN_ROUNDS:-20}
VANISH_ROUNDS=${VANISH_ROUNDS:-1}
NOTICE_BOUND=${NOTICE_BOUND:-45}
SCENARIOS=${SCENARIOS:-delivery partition churn joins vanish discovery}
TOOLS=$(cd "$(dirname "$0")/../tools" && pwd)

if [ "$(id -u)" != 0 ]; then
  echo "lan-test: needs root (network namespaces and TAP devices)" >&2
  exit 2
fi
for program in chatserverd chatcli; do
  [ -x "$BIN/$program" ] || { echo "lan-test: $BIN/$program is missing" >&2; exit 2; }
done
for tool in vde_switch wirefilter nft ip; do
  command -v "$tool" > /dev/null ||
    { echo "lan-test: $tool is missing (tools/setup.sh lan/packages.txt installs it)" >&2; exit 2; }
done

TAG=vx$$
SERVER_NS=$TAG-srv
HOST1_NS=$TAG-h1
HOST2_NS=$TAG-h2
SERVER_ADDR1=10.77.1.1  # the server as host 1 sees it
SERVER_ADDR2=10.77.2.1  # and as host 2 sees it
WORK=$(mktemp -d /tmp/vexlo-lan-XXXXXX)
PIDS=()
ROUND_PIDS=()  # the chatcli of the joins round under way
FAILED=0

say() { echo "lan-test: $*"; }
fail() { say "FAIL: $*"; FAILED=1; }
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
# Waits for the processes given, which this script started, and drops them from the ones ended
# at the end: once waited for, a pid may be another program's.
reap() {
  wait "$@" 2>/dev/null
  local pid gone kept=()
  for pid in "${PIDS[@]}"; do
    for gone in "$@"; do [ "$pid" = "$gone" ] && continue 2; done
    kept+=("$pid")
  done
  PIDS=("${kept[@]}")
}

# Waits until the file exists, for at most the seconds given.
wait_file() {  # file seconds
  local tries=$(($2 * 20))
  while [ ! -e "$1" ] && [ $tries -gt 0 ]; do sleep 0.05; tries=$((tries - 1)); done
  [ -e "$1" ]
}

cleanup() {
  # The inputs waiting for a signal file get it, so that they end at once.
  touch "$WORK/join.go" "$WORK/join.end"
  for pid in "${PIDS[@]}" "${ROUND_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  sleep 0.3
  for pid in "${PIDS[@]}" "${ROUND_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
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
# A daemon of the cable: started with a pid file, which it writes once it runs; its pid joins
# the ones ended at the end.
start_daemon() {  # pidfile command...
  local pidfile=$1
  shift
  "$@" || { echo "lan-test: $* did not start" >&2; exit 2; }
  local tries=100
  while [ ! -s "$pidfile" ] && [ $tries -gt 0 ]; do sleep 0.05; tries=$((tries - 1)); done
  [ -s "$pidfile" ] || { echo "lan-test: $* did not start" >&2; exit 2; }
  PIDS+=("$(cat "$pidfile")")
}
# A cable from the server's host to a client host: a switch on each side with the host's TAP
# device as a port, and a wirefilter between the two switches that delays and drops.
start_cable() {  # host_ns server_if host_if
  local host_ns=$1 server_if=$2 host_if=$3
  start_daemon "$WORK/$server_if.pid" ip netns exec "$SERVER_NS" vde_switch -s "$WORK/$server_if.sw" \
    -t "$server_if" -d -p "$WORK/$server_if.pid"
  start_daemon "$WORK/$host_if.pid" ip netns exec "$host_ns" vde_switch -s "$WORK/$host_if.sw" \
    -t "$host_if" -d -p "$WORK/$host_if.pid"
  local filter=()
  [ "$DELAY" != 0 ] && filter+=(-d "$DELAY+${JITTER}U")
  [ "$LOSS" != 0 ] && filter+=(-l "$LOSS")
  start_daemon "$WORK/$host_if.wire.pid" wirefilter -v "$WORK/$server_if.sw:$WORK/$host_if.sw" \
    "${filter[@]}" --daemon --pidfile "$WORK/$host_if.wire.pid"
  # The rules that cut the cable, empty while it stands.
  local ns dev ns_dev
  for ns_dev in "$SERVER_NS:$server_if" "$host_ns:$host_if"; do
    ns=${ns_dev%%:*}
    dev=${ns_dev#*:}
    ip netns exec "$ns" nft -f - <<RULES || { echo "lan-test: nft failed" >&2; exit 2; }
table netdev cable_$dev {
  chain incoming { type filter hook ingress device "$dev" priority 0; policy accept; }
}
RULES
  done
}
# Cuts the cable (every frame dropped at both ends, as they come in) or mends it.
cut_cable() {  # host_ns server_if host_if
  ip netns exec "$SERVER_NS" nft add rule netdev "cable_$2" incoming drop
  ip netns exec "$1" nft add rule netdev "cable_$3" incoming drop
}
mend_cable() {  # host_ns server_if host_if
  ip netns exec "$SERVER_NS" nft flush chain netdev "cable_$2" incoming
  ip netns exec "$1" nft flush chain netdev "cable_$3" incoming
}
start_cable "$HOST1_NS" vxs1 vxh1
start_cable "$HOST2_NS" vxs2 vxh2
CABLE2=("$HOST2_NS" vxs2 vxh2)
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
  reap "$SERVER_PID"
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
  reap "$a" "$b"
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
  cut_cable "${CABLE2[@]}"
  local cut_at
  cut_at=$(now)
  sleep 10
  mend_cable "${CABLE2[@]}"
  say "partition: host 2 cut off for $(elapsed "$cut_at" "$(now)") s, then back"
  reap "$a" "$b"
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
  reap "$a" "$b" "${churners[@]}"
  say "churn: $(wc -l < "$WORK/churn.cycles") players came and went beside two steady chatters in $CHURN_SECONDS s"
  report_pair erin frank churn
  stop_server
}

# One round of the joins scenario: three chatcli started at once on host 1. Once each has joined
# (and a moment more, for the others to hear of the last), each sends its line; once every line
# has arrived everywhere, their input ends and each leaves. A chatcli learns of the players
# already there while it joins, silently, and prints "-- N joined" for those it learns of later:
# one that prints it only after the lines went may have sent its line before it knew N, and that
# line is not expected at N. Every wait is bounded. Appends the slowest join's time to
# join.times and what went wrong to join.faults; returns 1 on a fault.
JOIN_WAIT=20  # s: beyond the client's own bounds for the connection and the negotiation
# Starts chatcli k of the round on host 1, its input waiting for join.go and join.end; its pid
# goes to pids[k] of the caller.
start_joiner() {  # k round
  local k=$1 round=$2
  # Emptied here, not by the redirection, which runs in the background: the look for the
  # join must not find the last round's.
  : > "$WORK/join-$k.out"
  : > "$WORK/join-$k.err"
  { wait_file "$WORK/join.go" $((JOIN_WAIT + 5)) && printf 'round %s from %s\n' "$round" "$k"
    wait_file "$WORK/join.end" $((3 * JOIN_WAIT)); } |
    ip netns exec "$HOST1_NS" timeout $((5 * JOIN_WAIT)) "$WORK/chatcli" "$SERVER_ADDR1" \
      >> "$WORK/join-$k.out" 2>> "$WORK/join-$k.err" &
  pids[$k]=$!
  ROUND_PIDS=("${pids[@]}")
}
join_round() {  # round
  local round=$1 go=$WORK/join.go end=$WORK/join.end
  rm -f "$go" "$end"
  local pids=(- - -) ids=(- - -) joined_s=(- - -) retried=(0 0 0) start k
  start=$(now)
  for k in 0 1 2; do start_joiner "$k" "$round"; done
  local fault= until=$((SECONDS + JOIN_WAIT)) all=0
  while [ $SECONDS -lt $until ]; do
    all=1
    for k in 0 1 2; do
      if [ "${ids[$k]}" = - ]; then
        local id
        id=$(sed -n 's/.* as ID \([0-9]*\)$/\1/p' "$WORK/join-$k.err")
        if [ -n "$id" ]; then
          ids[$k]=$id
          joined_s[$k]=$(elapsed "$start" "$(now)")
        elif ! kill -0 "${pids[$k]}" 2>/dev/null; then
          wait "${pids[$k]}"
          # A connection that does not stand within the client's 3 s (a SYN lost twice) is the
          # join failing as it should: that one tries again, once, as a user would.
          if grep -q ": no answer within" "$WORK/join-$k.err" && [ "${retried[$k]}" = 0 ]; then
            echo "round $round: chatcli $k: $(tail -n 1 "$WORK/join-$k.err")" >> "$WORK/join.retries"
            retried[$k]=1
            start_joiner "$k" "$round"
            until=$((until + 5))
          else
            fault="chatcli $k did not join: $(tail -n 1 "$WORK/join-$k.err")"
            break 2
          fi
        fi
      fi
      [ "${ids[$k]}" = - ] && all=0
    done
    [ $all = 1 ] && break
    sleep 0.05
  done
  [ -z "$fault" ] && [ $all = 0 ] &&
    fault="not all three joined within $JOIN_WAIT s (IDs ${ids[*]})"
  local marks=()
  # The chatcli whose lines are expected at chatcli k: each of the three, itself included, but
  # one that printed k's arrival only after the lines had gone.
  senders_to() {  # k
    local from
    for from in 0 1 2; do
      [ $from != "$1" ] && tail -n +$((marks[from] + 1)) "$WORK/join-$from.out" |
        grep -qx -- "-- ${ids[$1]} joined" && continue
      echo $from
    done
  }
  if [ -z "$fault" ]; then
    echo "${joined_s[*]}" | tr ' ' '\n' | sort -g | tail -n 1 >> "$WORK/join.times"
    # The server tells the others of a newcomer before the newcomer that it is in: a moment
    # after the last has joined, the others know of it too, unless that notice was lost on the
    # way and comes again later. What each has printed when the lines go is marked.
    sleep 0.5
    for k in 0 1 2; do marks+=("$(wc -l < "$WORK/join-$k.out")"); done
    touch "$go"
    until=$((SECONDS + JOIN_WAIT))
    local arrived=0
    while [ $SECONDS -lt $until ] && [ $arrived = 0 ]; do
      arrived=1
      for k in 0 1 2; do
        [ "$(grep -c "^\[[0-9]*\] round $round from " "$WORK/join-$k.out")" -ge \
          "$(senders_to "$k" | wc -w)" ] || arrived=0
      done
      [ $arrived = 0 ] && sleep 0.05
    done
  fi
  touch "$go" "$end"
  local status=()
  for k in 0 1 2; do
    # Each leaves once its own line is back from the server: a bounded wait.
    local tries=$((JOIN_WAIT * 20))
    while kill -0 "${pids[$k]}" 2>/dev/null && [ $tries -gt 0 ]; do sleep 0.05; tries=$((tries - 1)); done
    if kill -0 "${pids[$k]}" 2>/dev/null; then
      [ -z "$fault" ] && fault="chatcli $k (ID ${ids[$k]}) did not leave within $JOIN_WAIT s"
      kill -TERM "${pids[$k]}"
      sleep 1
      kill -KILL "${pids[$k]}" 2>/dev/null
    fi
    wait "${pids[$k]}"
    status+=($?)
  done
  ROUND_PIDS=()
  if [ -z "$fault" ]; then
    for k in 0 1 2; do
      [ "${status[$k]}" = 0 ] ||
        { fault="chatcli $k (ID ${ids[$k]}) ended with $((status[k])): $(tail -n 1 "$WORK/join-$k.err")"; break; }
      local from
      for from in $(senders_to "$k"); do
        grep -qx "\[${ids[$from]}\] round $round from $from" "$WORK/join-$k.out" ||
          { fault="chatcli $k (ID ${ids[$k]}) missed the line of chatcli $from (ID ${ids[$from]})"; break 2; }
      done
    done
  fi
  if [ -z "$fault" ]; then
    for k in 0 1 2; do
      [ "$(senders_to "$k" | wc -w)" = 3 ] ||
        echo "round $round: chatcli $k was not known to all when the lines went" >> "$WORK/join.late"
    done
  fi
  [ -z "$fault" ] && return 0
  echo "round $round: $fault" >> "$WORK/join.faults"
  for k in 0 1 2; do
    cp "$WORK/join-$k.out" "$WORK/join-r$round-$k.out"
    cp "$WORK/join-$k.err" "$WORK/join-r$round-$k.err"
  done
  return 1
}

scenario_joins() {
  start_server
  : > "$WORK/join.times"
  : > "$WORK/join.faults"
  : > "$WORK/join.late"
  : > "$WORK/join.retries"
  local faults=0 round
  for round in $(seq "$JOIN_ROUNDS"); do
    join_round "$round" || faults=$((faults + 1))
  done
  local times
  times=$(sort -g "$WORK/join.times" | awk '
    { t[NR] = $1 }
    END { if (NR == 0) exit; m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
          over = 0; for (i = 1; i <= NR; ++i) if (t[i] > 1) ++over
          printf "median %.2f s, maximum %.2f s; over 1 s in %d", m, t[NR], over }')
  say "joins: slowest join of the three, over the $(wc -l < "$WORK/join.times") rounds where all joined: $times"
  [ -s "$WORK/join.retries" ] &&
    say "joins: $(wc -l < "$WORK/join.retries") connections that did not stand within the client's 3 s, tried again: $(head -n 3 "$WORK/join.retries" | tr '\n' ';')"
  [ -s "$WORK/join.late" ] &&
    say "joins: $(wc -l < "$WORK/join.late") times a chatcli learnt of another only after sending; that line was not expected there"
  say "joins: $((JOIN_ROUNDS - faults)) of $JOIN_ROUNDS rounds of three chatcli at once: all joined, none cut, every line arrived, all left cleanly"
  if [ $faults != 0 ]; then
    head -n 5 "$WORK/join.faults" | while read -r line; do say "joins: $line"; done
    fail "joins: $faults of $JOIN_ROUNDS rounds"
  fi
  stop_server
}

# The host's cable is cut while its chatcli sits in the session, idle or while the server is
# sending to it another player's lines; how long until the server has freed the slot (its status
# line says OffLine) and the client has noticed (it ends). Appends both times to
# vanish-LABEL.times.
vanish_once() {  # label with_traffic
  local label=$1 traffic=$2
  start_server
  local stay=$WORK/vanish-$label
  rm -f "$stay.stop"
  : > "$stay.out"
  : > "$stay.err"
  { while [ ! -e "$stay.stop" ]; do sleep 0.2; done; } |
    ip netns exec "$HOST2_NS" timeout $((NOTICE_BOUND + 90)) "$WORK/chatcli" "$SERVER_ADDR2" \
      >> "$stay.out" 2>> "$stay.err" &
  local victim=$!
  PIDS+=("$victim")
  local id=
  for _ in $(seq 200); do
    id=$(sed -n 's/.* as ID \([0-9]*\)$/\1/p' "$stay.err")
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { fail "vanish $label: the client did not join: $(cat "$stay.err")"; stop_server; return; }
  local talker=
  if [ "$traffic" = 1 ]; then
    chatter grace "$HOST1_NS" "$SERVER_ADDR1" $((SECONDS + NOTICE_BOUND + 60)) 0.2 &
    talker=$!
    PIDS+=("$talker")
  fi
  # On line at the server's tick, and a moment of quiet; with traffic, the lines of the other
  # player coming in. Then the cable goes.
  for _ in $(seq 50); do grep -q "^ID $id: OnLine" "$WORK/server.out" && break; sleep 0.1; done
  sleep 3
  if [ "$traffic" = 1 ]; then
    local lines=0
    for _ in $(seq 200); do
      lines=$(grep -c "^\[[0-9]*\] grace " "$stay.out")
      [ "$lines" -ge 5 ] && break
      sleep 0.1
    done
    [ "$lines" -ge 5 ] || fail "vanish ($label): the lines of the other player did not come in"
  fi
  cut_cable "${CABLE2[@]}"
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
  mend_cable "${CABLE2[@]}"
  local server_s=">$((NOTICE_BOUND + 30))" client_s=">$((NOTICE_BOUND + 30))"
  [ -n "$server_at" ] && server_s=$(elapsed "$cut_at" "$server_at")
  [ -n "$client_at" ] && client_s=$(elapsed "$cut_at" "$client_at")
  say "vanish ($label): the server freed the slot after $server_s s, the client noticed its lost server after $client_s s"
  echo "$server_s $client_s" >> "$WORK/vanish-$label.times"
  for t in "$server_s" "$client_s"; do
    awk -v t="$t" -v b="$NOTICE_BOUND" 'BEGIN { exit !(t + 0 > 0 && t + 0 <= b) }' ||
      fail "vanish ($label): not noticed within $NOTICE_BOUND s"
  done
  touch "$stay.stop" "$WORK/grace.stop"
  reap "$victim" $talker
  rm -f "$WORK/grace.stop"
  stop_server
}

# The spread of a column of vanish-LABEL.times.
vanish_spread() {  # label column
  awk -v c="$2" '{ print $c + 0 }' "$WORK/vanish-$1.times" | sort -g | awk '
    { t[NR] = $1 }
    END { m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
          printf "%.1f / %.1f / %.1f s", t[1], m, t[NR] }'
}

scenario_vanish() {
  local label round
  for label in idle busy; do : > "$WORK/vanish-$label.times"; done
  for round in $(seq "$VANISH_ROUNDS"); do
    vanish_once idle 0
    vanish_once busy 1
  done
  if [ "$VANISH_ROUNDS" -gt 1 ]; then
    for label in idle busy; do
      say "vanish ($label), least / median / most over $VANISH_ROUNDS rounds: the server freed" \
        "the slot after $(vanish_spread $label 1), the client noticed after $(vanish_spread $label 2)"
    done
  fi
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
