#!/usr/bin/env bash
# The Windows programs against the Linux ones over loopback, wine running the .exe files:
#  1. chatserverd.exe with the Linux chat window (offscreen) and the Linux chatcli: the window
#     test of the Linux build (window_and_wine_server_test) with chatserverd.exe in its place;
#  2. the Linux chatserver window (offscreen) with chatcli.exe and the Linux chatcli.
# Lines go both ways, Japanese included; each step prints what the programs printed. Usage:
# wine-interop.sh LINUX_BUILD WINDOWS_BUILD (make interop-windows builds both first). Run it in a
# network namespace of its own: the programs use the protocol's fixed port.
set -euo pipefail
linux=$(cd "${1:?usage: wine-interop.sh LINUX_BUILD WINDOWS_BUILD}" && pwd)
windows=$(cd "${2:?usage: wine-interop.sh LINUX_BUILD WINDOWS_BUILD}" && pwd)
export WINEPREFIX="$windows/wineprefix"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
work=$(mktemp -d)
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  wineserver --kill 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  wineboot --init >/dev/null 2>&1 || true
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  wineserver --wait
fi
wineserver --persistent

# Windows has no SIGTERM: the wrapper turns a stop signal into the Ctrl+C that the program
# stops on, and waits for it to end. The program ends its lines with CR LF, as Windows text
# does; the wrapper drops the CRs for the Linux test's comparisons.
mkdir -p "$linux/wine"
cat >"$linux/wine/chatserverd" <<WRAPPER
#!/usr/bin/env bash
wine "$windows/bin/chatserverd.exe" "\$@" > >(sed -u 's/\r\$//') 2> >(sed -u 's/\r\$//' >&2) &
pid=\$!
trap 'kill -INT \$pid' TERM INT
while kill -0 \$pid 2>/dev/null; do wait \$pid && status=0 || status=\$?; done
exit \${status:-0}
WRAPPER
chmod +x "$linux/wine/chatserverd"

echo "== 1. chatserverd.exe (wine) with the Linux chat window and the Linux chatcli"
failed=0
QT_QPA_PLATFORM=offscreen "$linux/bin/window_and_wine_server_test" || failed=1
echo "-- chatserverd.exe's debug log, the lines of the two players' data:"
iconv -f CP932 -t UTF-8 "$windows/bin/Vexlo.txt" | tr -d '\r' | grep -E 'onFD_ACCEPT|npHello|ClientNotice|onFD_CLOSE' | head -n 12 || true
# Whatever the test left running under wine ends with wine's server.
wineserver --kill
wineserver --persistent

echo
echo "== 2. the Linux chatserver window with chatcli.exe (wine) and the Linux chatcli"
QT_QPA_PLATFORM=offscreen "$linux/bin/chatserver" >"$work/server.log" 2>&1 &
server_pid=$!
sleep 1
mkfifo "$work/win.in" "$work/lin.in"
# Each input stays open until its line has been written and the other side's line has come.
wine "$windows/bin/chatcli.exe" 127.0.0.1 <"$work/win.in" >"$work/win.out" 2>"$work/win.err" &
win_pid=$!
exec 3>"$work/win.in"
"$linux/bin/chatcli" 127.0.0.1 <"$work/lin.in" >"$work/lin.out" 2>"$work/lin.err" &
lin_pid=$!
exec 4>"$work/lin.in"
wait_for() {  # file text: waits up to 20 s for the text to appear in the file
  for _ in $(seq 200); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "wine-interop: no \"$2\" in $1" >&2
  return 1
}
wait_for "$work/win.err" "joined 127.0.0.1 as ID"
wait_for "$work/lin.err" "joined 127.0.0.1 as ID"
printf 'Windows から こんにちは\n' >&3
wait_for "$work/lin.out" "Windows から こんにちは"
printf 'hello from Linux, 窓さんへ\n' >&4
wait_for "$work/win.out" "hello from Linux, 窓さんへ"
exec 3>&- 4>&-
status=0
wait "$win_pid" || status=$?
echo "chatcli.exe exit $status"
status=0
wait "$lin_pid" || status=$?
echo "chatcli exit $status"
show() {  # file title: the file, its CR LF line ends (Windows text output) shown as "\r"
  echo "-- $2:"
  sed 's/\r$/\\r/' "$1"
}
show "$work/win.out" "chatcli.exe (wine), standard output"
show "$work/win.err" "chatcli.exe (wine), standard error"
show "$work/lin.out" "chatcli (Linux), standard output"
show "$work/lin.err" "chatcli (Linux), standard error"
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=""
echo "-- chatserver's debug log, the last lines:"
tail -n 5 "$linux/bin/Vexlo.txt" | iconv -f CP932 -t UTF-8
grep -qF -- "->OpenSession" <(iconv -f CP932 -t UTF-8 "$linux/bin/Vexlo.txt") &&
  grep -qF "hello from Linux, 窓さんへ" "$work/win.out" &&
  grep -qF "Windows から こんにちは" "$work/lin.out" || failed=1
exit "$failed"
