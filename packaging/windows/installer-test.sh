#!/usr/bin/env bash
# The installer's round trip under wine, in a fresh prefix of its own (WINDOWS_BUILD/
# wineprefix-installer, made anew each time, wine's null display driver): installs silently,
# checks the files, the Start menu shortcuts and the uninstall key, starts the installed
# chatclient.exe from its shortcut and checks that its window is there and that, closed, it
# writes its log to %LOCALAPPDATA%\Vexlo\chatclient\ (it lies under Program Files), then uninstalls
# silently and checks that nothing the installer made is left. Wine has no Windows Firewall:
# the firewall rules are added and removed with netsh, which wine answers without effect.
# Usage: installer-test.sh WINDOWS_BUILD (make windows-installer-test builds the installer
# first).
set -euo pipefail
if [[ -z "${VEXLO_WINE_NO_ASLR:-}" ]] && command -v setarch >/dev/null; then
  export VEXLO_WINE_NO_ASLR=1
  exec setarch "$(uname -m)" -R "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: installer-test.sh WINDOWS_BUILD}" && pwd)
version=$(sed -n '1s/^vexlo-chat (\([0-9]*\.[0-9]*\.[0-9]*\)).*/\1/p' "$here/../../debian/changelog")
setup="$build/vexlo-chat-$version-setup.exe"
export WINEPREFIX="$build/wineprefix-installer"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
rm -rf "$WINEPREFIX"
trap 'wineserver --kill 2>/dev/null || true' EXIT
wineboot --init >/dev/null 2>&1 || true
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver --wait
wineserver --persistent

failed=0
check() {  # description, then a command that must succeed
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}
drive_c="$WINEPREFIX/drive_c"
installed="$drive_c/Program Files/Vexlo Chat"
menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vexlo Chat"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\VexloChat'
# Until the file test holds or 30 s have passed.
wait_until() {
  for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
  return 1
}

echo "== installing $setup silently"
wine "$setup" /S
for file in chatclient.exe chatserver.exe chatserverd.exe chatcli.exe LICENSE.txt README.txt \
  uninstall.exe; do
  check "Program Files\\Vexlo Chat\\$file" test -f "$installed/$file"
done
check "Start menu: Vexlo Chat Client.lnk" test -f "$menu/Vexlo Chat Client.lnk"
check "Start menu: Vexlo Chat Server.lnk" test -f "$menu/Vexlo Chat Server.lnk"
wine reg query "$key" >"$WINEPREFIX/key.txt" 2>&1 || true
tr -d '\r' <"$WINEPREFIX/key.txt" | sed -n 's/^ *\(DisplayName\|DisplayVersion\|Publisher\|DisplayIcon\|EstimatedSize\|UninstallString\|QuietUninstallString\) /  \1 /p'
for value in "DisplayName.*Vexlo Chat" "DisplayVersion.*$version" "Publisher.*Vexlo Chat developers" \
  'DisplayIcon.*chatclient.exe' 'EstimatedSize.*0x' 'QuietUninstallString.*uninstall.exe" /S'; do
  check "uninstall key: $value" grep -q "$value" "$WINEPREFIX/key.txt"
done

echo "== starting chatclient.exe from its shortcut"
wine start /wait /unix "$menu/Vexlo Chat Client.lnk" &
start_pid=$!
check "its window is there" wine "$build/bin/window_driver.exe" wait 'Vexlo Chat 蔵' 20
check "its button reads 接続" sh -c "wine '$build/bin/window_driver.exe' get 'Vexlo Chat 蔵' Button1 | grep -q 接続"
wine "$build/bin/window_driver.exe" close 'Vexlo Chat 蔵' || true
wait "$start_pid" || true
local_log=$(find "$drive_c/users" -path '*/AppData/Local/Vexlo/chatclient/Vexlo.txt' | head -n 1)
check "its log went to %LOCALAPPDATA%\\Vexlo\\chatclient\\Vexlo.txt" test -n "$local_log"
check "and not beside it under Program Files" test ! -e "$installed/Vexlo.txt"

echo "== uninstalling silently"
wine "$installed/uninstall.exe" /S
# The uninstaller runs from a copy of itself and returns at once.
wait_until test ! -e "$installed" || true
check "Program Files\\Vexlo Chat is gone" test ! -e "$installed"
check "the Start menu folder is gone" test ! -e "$menu"
check "the uninstall key is gone" sh -c "! wine reg query '$key' >/dev/null 2>&1"
if [[ $failed -ne 0 ]]; then
  echo "installer-test: FAILED" >&2
  exit 1
fi
echo "installer-test: the installer installs, runs and uninstalls cleanly"
