#!/usr/bin/env bash
# The two Win32 windows as a user sees them: chatclient.exe and chatserver.exe under wine with its
# X11 driver on a virtual X server (Xvfb), in a wine desktop of their own, talking to the Linux
# programs over loopback:
#  1. chatclient.exe joins the Linux chatserverd and chats with the Linux chatcli, Japanese lines
#     both ways;
#  2. two Linux chatcli chat through chatserver.exe, whose labels count their lines, and
#     chatclient.exe joins it too;
#  3. both windows again at 150 % scaling (144 DPI) and at 200 % (192 DPI), each with a line.
# window_driver.exe types, presses Enter and reads the controls back (WM_SETTEXT, WM_KEYDOWN,
# WM_GETTEXT) from outside, as a screen reader or a test tool would. The wine prefix is its own
# (WINDOWS_BUILD/wineprefix-x11), with the Japanese UI font names mapped to IPA P Gothic. A
# screenshot of each scene goes to WINDOWS_BUILD/screenshots/. Usage: wine-windows-x11.sh
# LINUX_BUILD WINDOWS_BUILD. Uses the protocol's fixed port: run it in a network namespace of
# its own.
set -euo pipefail
if [[ -z "${VEXLO_WINE_NO_ASLR:-}" ]] && command -v setarch >/dev/null; then
  export VEXLO_WINE_NO_ASLR=1
  exec setarch "$(uname -m)" -R "$0" "$@"
fi
linux=$(cd "${1:?usage: wine-windows-x11.sh LINUX_BUILD WINDOWS_BUILD}" && pwd)
windows=$(cd "${2:?usage: wine-windows-x11.sh LINUX_BUILD WINDOWS_BUILD}" && pwd)
shots="$windows/screenshots"
mkdir -p "$shots"
export WINEPREFIX="$windows/wineprefix-x11"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
work=$(mktemp -d)
pids=()
xvfb_pid=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver --kill 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display number of our own: the first free one from 90 on.
display=90
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 2048x1280x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.1; done

if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "wine-windows-x11: making the wine prefix $WINEPREFIX"
  wineboot --init >/dev/null 2>&1 || true
  # The Japanese UI fonts of Windows, drawn with the IPA font Debian has installed.
  for face in 'ＭＳ Ｐゴシック' 'ＭＳ ゴシック' 'MS PGothic' 'MS UI Gothic' 'Yu Gothic UI' 'Meiryo UI'; do
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
      /v "$face" /d 'IPAPGothic' /f >/dev/null 2>&1
  done
  wineserver --wait
fi
wineserver --persistent

winpath() { echo "Z:${1//\//\\}"; }
driver() { VEXLO_DESKTOP=Vexlo wine "$windows/bin/window_driver.exe" "$@" | tr -d '\r'; }
# Each program in the one wine desktop "Vexlo", which draws the windows' frames and captions;
# the screenshots show the desktop.
desktop_width=1024
desktop_height=640
start_window() {
  wine explorer "/desktop=Vexlo,${desktop_width}x$desktop_height" "$(winpath "$windows/bin/$1")" \
    >"$work/$1.log" 2>&1 &
  pids+=($!)
}
wait_for() {  # file text: waits up to 20 s for the text to appear in the file
  for _ in $(seq 200); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "wine-windows-x11: no \"$2\" in $1" >&2
  return 1
}
chatcli() {  # name address: a Linux chatcli reading from the fifo name.in
  mkfifo "$work/$1.in"
  "$linux/bin/chatcli" "$2" <"$work/$1.in" >"$work/$1.out" 2>"$work/$1.err" &
  pids+=($!)
}
screenshot() {
  xwd -root -silent -display "$DISPLAY" | xwdtopnm 2>/dev/null |
    pnmcut -left 0 -top 0 -width "$desktop_width" -height "$desktop_height" 2>/dev/null |
    pnmtopng >"$shots/$1.png"
  echo "screenshot: $shots/$1.png"
}
client='Vexlo Chat 蔵'
server='Vexlo Chat　鯖'

echo "== 1. chatclient.exe with the Linux chatserverd and the Linux chatcli"
"$linux/bin/chatserverd" >"$work/chatserverd.log" 2>&1 &
server_pid=$!
pids+=($server_pid)
sleep 0.5
chatcli linux1 127.0.0.1
exec 3>"$work/linux1.in"
wait_for "$work/linux1.err" "joined 127.0.0.1 as ID"
start_window chatclient.exe
driver wait "$client" 30
driver type "$client" Edit1 127.0.0.1
driver enter "$client" Edit1
driver until "$client" Button1 発言
driver type "$client" Edit1 '窓から こんにちは、ﾊﾝｶｸも'
driver enter "$client" Edit1
wait_for "$work/linux1.out" '窓から こんにちは、ﾊﾝｶｸも'
printf 'Linux から やあ、届いた？\n' >&3
driver until "$client" Memo1 'Linux から やあ、届いた？'
wait_for "$work/linux1.out" '[1] Linux から やあ、届いた？'
echo "chatcli printed:"; sed 's/^/  /' "$work/linux1.out"
echo "chatclient.exe's memo:"; driver get "$client" Memo1 | sed 's/^/  /'
screenshot chatclient-with-chatserverd
driver close "$client"
exec 3>&-
sleep 1
kill -INT "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true

echo
echo "== 2. chatserver.exe with two Linux chatcli and chatclient.exe"
start_window chatserver.exe
driver wait "$server" 30
driver until "$server" Label1 OffLine
chatcli linux2 127.0.0.1
exec 4>"$work/linux2.in"
chatcli linux3 127.0.0.1
exec 5>"$work/linux3.in"
wait_for "$work/linux2.err" "joined 127.0.0.1 as ID"
wait_for "$work/linux3.err" "joined 127.0.0.1 as ID"
printf '鯖さん経由で こんばんは\n' >&4
wait_for "$work/linux3.out" '鯖さん経由で こんばんは'
printf 'はい、聞こえます\n' >&5
printf '二行目も\n' >&5
wait_for "$work/linux2.out" '二行目も'
driver until "$server" Label2 'OnLine 1' 5
driver until "$server" Label3 'OnLine 2' 5
screenshot chatserver-with-two-chatcli
start_window chatclient.exe
driver wait "$client" 30
driver type "$client" Edit1 127.0.0.1
driver enter "$client" Edit1
driver until "$client" Button1 発言
driver type "$client" Edit1 '窓も参加'
driver enter "$client" Edit1
wait_for "$work/linux2.out" '窓も参加'
printf 'ようこそ\n' >&4
driver until "$client" Memo1 'ようこそ'
wait_for "$work/linux2.out" '[1] ようこそ'
driver until "$server" Label2 'OnLine 2' 5
driver until "$server" Label3 'OnLine 2' 5
driver until "$server" Label4 'OnLine 1' 5
echo "the labels of chatserver.exe:"
for i in 1 2 3 4 5 6 7 8; do echo "  Label$i: $(driver get "$server" Label$i)"; done
echo "the Linux chatcli printed:"; sed 's/^/  /' "$work/linux2.out"
screenshot chatserver-and-chatclient
driver close "$client"
exec 4>&- 5>&-
sleep 1
driver close "$server"
sleep 1

echo
echo "== 3. both windows at 150 % and 200 % scaling"
for dpi in 144 192; do
  # The places and sizes grow with the scaling, the desktop with them.
  desktop_width=$((1024 * dpi / 96))
  desktop_height=$((640 * dpi / 96))
  wineserver --kill || true
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  wineserver --wait || true
  wineserver --persistent
  start_window chatserver.exe
  driver wait "$server" 30
  start_window chatclient.exe
  driver wait "$client" 30
  driver type "$client" Edit1 127.0.0.1
  driver enter "$client" Edit1
  driver until "$client" Button1 発言
  driver type "$client" Edit1 "${dpi} DPI でも はみ出さない"
  driver enter "$client" Edit1
  driver until "$client" Memo1 "${dpi} DPI でも はみ出さない"
  driver until "$server" Label2 'OnLine 1' 5
  screenshot "both-windows-at-$dpi-dpi"
  driver close "$client"
  sleep 0.5
  driver close "$server"
  sleep 0.5
done
wineserver --kill || true
wine reg delete 'HKCU\Control Panel\Desktop' /v LogPixels /f >/dev/null 2>&1 || true
wineserver --wait || true
echo "wine-windows-x11: all scenes passed"
