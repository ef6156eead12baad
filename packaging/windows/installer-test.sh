#!/usr/bin/env bash
# The installer's round trip under wine, in a fresh prefix of its own (WINDOWS_BUILD/
# wineprefix-installer, made anew each time, wine's null display driver): installs silently,
# checks the files, the Start menu shortcuts and the uninstall key, starts the installed
# chatclient.exe from its shortcut and checks that its window is there and that, closed, it
# writes its log to %LOCALAPPDATA%\Vexlo\chatclient\ (it lies under Program Files), then uninstalls
# silently and checks that nothing the installer made is left. Between the two, with programs
# running from the installation: a silent upgrade over chatclient.exe, chatserver.exe and a
# chatcli.exe joined to it must close them (each writes its log) and replace every file, and a
# silent upgrade and uninstall over a chatclient.exe that cannot answer (stopped with SIGSTOP)
# must exit non-zero with the reason in their log and leave the installation whole; at the end
# the uninstall runs over a chatserver.exe, which it closes. Last, the install for the current
# user alone (/CurrentUser: %LOCALAPPDATA%\Programs, the user's Start menu, the entry in HKCU)
# and its uninstall over a running chatclient.exe. Wine runs the installer as an administrator:
# the install of a user without those rights is not seen here. Wine has no Windows Firewall:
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

files="chatclient.exe chatserver.exe chatserverd.exe chatcli.exe LICENSE.txt README.txt uninstall.exe"
all_present() {
  local file
  for file in $files; do [[ -f "$installed/$file" ]] || return 1; done
}

echo "== installing $setup silently"
wine "$setup" /S
for file in $files; do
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
check "the entry is the machine's, not the user's (HKCU)" \
  sh -c "! wine reg query 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VexloChat' >/dev/null 2>&1"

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

# The programs started from the installation, each by its own process id.
program_pids=()
start_installed() {  # program.exe [arguments...]; standard input from $feed when set
  local program=$1
  shift
  if [[ -n "${feed:-}" ]]; then
    wine "$installed/$program" "$@" <"$feed" >"$WINEPREFIX/$program.out" 2>&1 &
  else
    wine "$installed/$program" "$@" >"$WINEPREFIX/$program.out" 2>&1 &
  fi
  program_pids+=($!)
}
end_programs() {  # whatever is left running, by id
  local pid
  for pid in "${program_pids[@]}"; do
    kill -CONT "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${program_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  program_pids=()
}
# Ended in at most 30 s.
ended() { wait_until sh -c "! kill -0 $1 2>/dev/null"; }
# The program's log in %LOCALAPPDATA%\Vexlo\<program>\ was written after the marker file.
log_written_since() {
  local log
  log=$(find "$drive_c/users" -path "*/AppData/Local/Vexlo/$1/Vexlo.txt" -newer "$2" | head -n 1)
  [[ -n "$log" ]]
}
# Every installed file was written after the marker (its status-change time: the installer keeps
# the files' own modification times).
all_replaced_since() {
  local file marker_time
  marker_time=$(stat -c %Z "$1")
  for file in "$installed"/*; do
    [[ $(stat -c %Z "$file") -ge $marker_time ]] || return 1
  done
}
# The installer's logs are UTF-16 with a byte order mark, as Windows' text editors read them.
log_says() { iconv -f UTF-16 -t UTF-8 "$1" | grep -q "$2"; }
install_log=$(find "$drive_c/users" -path '*/Temp/VexloChat-install.log' | head -n 1)
check "the installer wrote its log (%TEMP%\\VexloChat-install.log)" test -n "$install_log"
uninstall_log="$(dirname "${install_log:-$drive_c/missing/x}")/VexloChat-uninstall.log"
trap 'end_programs; wineserver --kill 2>/dev/null || true' EXIT

echo "== upgrading silently over chatclient.exe, chatserver.exe and a chatcli.exe joined to it"
start_installed chatclient.exe
start_installed chatserver.exe
check "chatclient.exe's window is there" wine "$build/bin/window_driver.exe" wait 'Vexlo Chat 蔵' 20
check "chatserver.exe's window is there" wine "$build/bin/window_driver.exe" wait 'Vexlo Chat　鯖' 20
mkfifo "$WINEPREFIX/feed"
exec 9<>"$WINEPREFIX/feed"
feed="$WINEPREFIX/feed" start_installed chatcli.exe 127.0.0.1
check "chatcli.exe joined" wait_until grep -q 'joined' "$WINEPREFIX/chatcli.exe.out"
sleep 1
touch "$WINEPREFIX/before-upgrade"
sleep 1
status=0
wine "$setup" /S || status=$?
check "the upgrade exits 0 (exit status $status)" test "$status" -eq 0
check "every installed file was replaced" all_replaced_since "$WINEPREFIX/before-upgrade"
for pid in "${program_pids[@]}"; do check "program $pid ended" ended "$pid"; done
for program in chatclient chatserver chatcli; do
  check "$program.exe wrote its log on closing" log_written_since "$program" "$WINEPREFIX/before-upgrade"
done
check "the installer's log names the programs it closed" log_says "$install_log" 'running:.*chatcli\.exe' 
check "chatcli.exe says why it left" grep -q "installer's request" "$WINEPREFIX/chatcli.exe.out"
end_programs
exec 9>&-

echo "== upgrading and uninstalling silently over a chatclient.exe that does not answer"
start_installed chatclient.exe
check "chatclient.exe's window is there" wine "$build/bin/window_driver.exe" wait 'Vexlo Chat 蔵' 20
stuck=${program_pids[0]}
kill -STOP "$stuck"
touch "$WINEPREFIX/before-stuck"
sleep 1
status=0
wine "$setup" /S || status=$?
check "the upgrade exits non-zero (exit status $status)" test "$status" -ne 0
check "and its log says what still runs" log_says "$install_log" 'still running.*chatclient\.exe' 
check "chatclient.exe is still there" test -f "$installed/chatclient.exe"
status=0
# In place (_?=, unquoted and last, which wine's own quoting of an argument would spoil: hence
# the batch file), so that the uninstaller's exit status is its own, not that of the copy it
# otherwise starts.
printf '@"C:\\Program Files\\Vexlo Chat\\uninstall.exe" /S _?=C:\\Program Files\\Vexlo Chat\r\n@exit /b %%errorlevel%%\r\n' \
  >"$drive_c/uninstall-in-place.bat"
wine cmd /c 'C:\uninstall-in-place.bat' || status=$?
check "the uninstall exits non-zero (exit status $status)" test "$status" -ne 0
check "and its log says what still runs" log_says "$uninstall_log" 'still running.*chatclient\.exe' 
check "no file was removed" all_present
check "the uninstall key stays" wine reg query "$key"
kill -CONT "$stuck"
# It finds the installers' WM_CLOSE waiting and closes.
check "chatclient.exe, going on, closes" ended "$stuck"
end_programs

echo "== uninstalling silently over chatserver.exe"
start_installed chatserver.exe
check "chatserver.exe's window is there" wine "$build/bin/window_driver.exe" wait 'Vexlo Chat　鯖' 20
touch "$WINEPREFIX/before-uninstall"
wine "$installed/uninstall.exe" /S
# The uninstaller runs from a copy of itself and returns at once.
wait_until test ! -e "$installed" || true
check "Program Files\\Vexlo Chat is gone" test ! -e "$installed"
check "the Start menu folder is gone" test ! -e "$menu"
check "the uninstall key is gone" sh -c "! wine reg query '$key' >/dev/null 2>&1"
check "chatserver.exe was closed" ended "${program_pids[0]}"
check "and wrote its log" log_written_since chatserver "$WINEPREFIX/before-uninstall"
end_programs

echo "== installing silently for the current user alone (/CurrentUser)"
wine "$setup" /S /CurrentUser
own=$(find "$drive_c/users" -maxdepth 5 -path '*/AppData/Local/Programs/Vexlo Chat' | head -n 1)
own_menu=$(find "$drive_c/users" -path '*/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Vexlo Chat' | head -n 1)
user_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VexloChat'
check "it went to %LOCALAPPDATA%\\Programs\\Vexlo Chat" test -n "$own"
for file in $files; do
  check "%LOCALAPPDATA%\\Programs\\Vexlo Chat\\$file" test -f "$own/$file"
done
check "nothing under Program Files" test ! -e "$installed"
check "the user's Start menu: Vexlo Chat Client.lnk" test -f "$own_menu/Vexlo Chat Client.lnk"
check "not the Start menu of all users" test ! -e "$menu"
wine reg query "$user_key" >"$WINEPREFIX/user-key.txt" 2>&1 || true
check "the uninstall entry is the user's (HKCU)" grep -q 'InstallLocation.*AppData\\Local\\Programs\\Vexlo Chat' "$WINEPREFIX/user-key.txt"
check "and not in HKLM" sh -c "! wine reg query '$key' >/dev/null 2>&1"
wine "$own/chatclient.exe" >/dev/null 2>&1 &
program_pids+=($!)
check "its chatclient.exe's window is there" wine "$build/bin/window_driver.exe" wait 'Vexlo Chat 蔵' 20
touch "$WINEPREFIX/before-own-uninstall"
echo "== uninstalling the user's own install silently while its chatclient.exe runs"
wine "$own/uninstall.exe" /S
wait_until test ! -e "$own" || true
check "%LOCALAPPDATA%\\Programs\\Vexlo Chat is gone" test ! -e "$own"
check "the user's Start menu folder is gone" test ! -e "$own_menu"
check "the user's uninstall entry is gone" sh -c "! wine reg query '$user_key' >/dev/null 2>&1"
check "chatclient.exe was closed" ended "${program_pids[0]}"
check "and wrote its log" log_written_since chatclient "$WINEPREFIX/before-own-uninstall"
end_programs
if [[ $failed -ne 0 ]]; then
  echo "installer-test: FAILED" >&2
  exit 1
fi
echo "installer-test: the installer installs, runs and uninstalls cleanly"
