#!/usr/bin/env bash
# tools/setup.sh against a package lock held by another program, played by a fake apt-get and
# dpkg-query first on PATH (the real lock is never touched):
#   - a lock released after two tries: it says once that it waits, then updates and installs;
#   - a lock never released: it gives up after the limit, says so, and fails;
#   - any other apt-get failure: it fails at once, without waiting.
# Usage: tests/setup-lock-test.sh TOOLS_FOLDER. Exit status 0 when all holds, 1 when something
# does not, 77 (skipped) when not run as root (setup.sh would go through sudo).
set -uo pipefail
TOOLS=$(cd "$1" && pwd)
[ "$(id -u)" = 0 ] || { echo "setup-lock-test: skipped: needs root (setup.sh runs apt-get directly only then)"; exit 77; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failed=0
fail() { echo "setup-lock-test: $*"; failed=1; }

mkdir "$WORK/bin"
# Nothing is installed.
printf '#!/bin/sh\nexit 1\n' > "$WORK/bin/dpkg-query"
# Fails with the lock message as long as the count in $WORK/locked is above 0; FAKE_ERROR
# makes it fail otherwise.
cat > "$WORK/bin/apt-get" <<'FAKE'
#!/bin/sh
echo "$*" >> "$FAKE_WORK/calls"
if [ -n "${FAKE_ERROR:-}" ]; then echo "E: $FAKE_ERROR" >&2; exit 100; fi
left=$(cat "$FAKE_WORK/locked")
if [ "$left" -gt 0 ]; then
  echo $((left - 1)) > "$FAKE_WORK/locked"
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
  echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
  exit 100
fi
exit 0
FAKE
chmod +x "$WORK/bin/dpkg-query" "$WORK/bin/apt-get"
echo "vexlo-fake-package" > "$WORK/packages.txt"

# Runs setup.sh with the lock held for $1 tries, a limit of $2 s; FAKE_ERROR as set.
run_setup() {
  echo "$1" > "$WORK/locked"
  : > "$WORK/calls"
  PATH="$WORK/bin:$PATH" FAKE_WORK="$WORK" SETUP_LOCK_WAIT_SECONDS="$2" SETUP_LOCK_RETRY_SECONDS=1 \
    timeout 60 "$TOOLS/setup.sh" "$WORK/packages.txt" > "$WORK/out" 2> "$WORK/err"
}

run_setup 2 30
status=$?
[ "$status" = 0 ] || fail "released lock: exit $status: $(cat "$WORK/out" "$WORK/err")"
[ "$(grep -c 'waiting for it, at most 30 s' "$WORK/out")" = 1 ] ||
  fail "released lock: did not say once that it waits: $(cat "$WORK/out")"
grep -q 'held by process 4242 (unattended-upgr)' "$WORK/out" ||
  fail "released lock: did not say who holds it: $(cat "$WORK/out")"
[ "$(cat "$WORK/calls")" = "$(printf 'update -qq\nupdate -qq\nupdate -qq\ninstall -y -qq --no-install-recommends vexlo-fake-package')" ] ||
  fail "released lock: apt-get was called as: $(cat "$WORK/calls")"

run_setup 1000 2
status=$?
[ "$status" = 1 ] || fail "held lock: exit $status, not 1"
grep -q 'still held after 2 s' "$WORK/err" || fail "held lock: did not say it gave up: $(cat "$WORK/err")"
grep -q 'install' "$WORK/calls" && fail "held lock: went on to install: $(cat "$WORK/calls")"

FAKE_ERROR="Unable to locate package vexlo-fake-package" run_setup 0 30
status=$?
[ "$status" = 1 ] || fail "other error: exit $status, not 1"
[ "$(wc -l < "$WORK/calls")" = 1 ] || fail "other error: apt-get was tried $(wc -l < "$WORK/calls") times"
grep -q 'Unable to locate package' "$WORK/err" || fail "other error: its text was not shown: $(cat "$WORK/err")"
grep -q 'waiting' "$WORK/out" && fail "other error: it said it waits"

[ "$failed" = 0 ] && echo "setup-lock-test: waits for a held lock, gives up after the limit, fails at once otherwise"
exit "$failed"
