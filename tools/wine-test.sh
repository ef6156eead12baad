#!/usr/bin/env bash
# Runs the Windows build's tests under wine: make test-windows calls it with the build folder.
# wine gets a prefix of its own inside the build folder, made on first use without the Mono and
# Gecko add-ons (nothing here needs them) and with wine's null display driver: the programs and
# tests make only message-only windows, and without a display the default driver now and then
# refuses even those. The wine server of that prefix is stopped again at the end.
set -euo pipefail
# Debian's wine has no preloader: with address-space randomisation on, the fixed page wine maps
# its shared user data to is now and then already taken, and a test ends at start-up ("failed
# to map the shared user data: c0000018"). The whole run, wine server included, goes without
# randomisation (the persona is inherited by every child).
if [[ -z "${VEXLO_WINE_NO_ASLR:-}" ]] && command -v setarch >/dev/null; then
  export VEXLO_WINE_NO_ASLR=1
  exec setarch "$(uname -m)" -R "$0" "$@"
fi
build=$(cd "${1:?usage: wine-test.sh BUILD_FOLDER}" && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export WINEPREFIX="$build/wineprefix"
# Quiet but for the memory errors of wine's start-up, so that such a failure shows its cause.
export WINEDEBUG=${WINEDEBUG:--all,err+virtual}
export WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "wine-test: making the wine prefix $WINEPREFIX"
  wineboot --init >/dev/null 2>&1 || true
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  wineserver --wait
fi
# One wine server for the whole run, with wine's own start-up done before the tests start in
# parallel.
wineserver --persistent
wine cmd /c exit >/dev/null 2>&1 || true
# Wine's desktop process ends once no window is left on it, and the next window starts it
# again: started by a window test, it would inherit that test's output and hold the test open
# until the desktop ends, at the end of the run. A window kept open the whole run (wine's own
# notepad, with nowhere to write) keeps one desktop for all.
wine notepad >/dev/null 2>&1 &
desktop_keeper=$!
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300) || status=$?
kill "$desktop_keeper" 2>/dev/null || true
wineserver --kill || true
exit "$status"
