#!/usr/bin/env bash
# Installs the Debian packages listed in tools/packages.txt (or in the list file given as the
# one argument) that are not installed yet: as root directly, otherwise through sudo; when
# neither is possible it prints the exact apt-get line to run and fails. While another apt or
# unattended-upgrades holds the package lock it says so and waits, up to
# SETUP_LOCK_WAIT_SECONDS (300), trying again every SETUP_LOCK_RETRY_SECONDS (5).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list=${1:-$here/packages.txt}
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -v '^$')
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi
echo "setup: installing ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  run=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  run=(sudo -n)
else
  echo "setup: cannot install as $(id -un). Run this, then try again:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
wait_limit=${SETUP_LOCK_WAIT_SECONDS:-300}
retry_every=${SETUP_LOCK_RETRY_SECONDS:-5}
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

# Runs apt-get with the arguments given. A package lock held by another program (apt, dpkg,
# unattended-upgrades) is waited for: apt-get then did nothing, and is run again.
apt_get() {
  local waited=0 said=0
  while :; do
    if "${run[@]}" apt-get "$@" 2>"$errors"; then
      cat "$errors" >&2
      return 0
    fi
    if ! grep -q -e 'Could not get lock' -e 'Unable to acquire the dpkg frontend lock' \
      -e 'Unable to lock directory' "$errors"; then
      cat "$errors" >&2
      return 1
    fi
    if [[ $waited -ge $wait_limit ]]; then
      cat "$errors" >&2
      echo "setup: the package lock was still held after ${wait_limit} s; try again once the" \
        "other package manager has finished" >&2
      return 1
    fi
    if [[ $said -eq 0 ]]; then
      echo "setup: another package manager holds the lock ($(grep -m 1 -o -e 'held by process [0-9]* ([^)]*)' \
        -e 'Could not get lock [^ ]*' "$errors" || echo 'apt or dpkg')); waiting for it, at most ${wait_limit} s"
      said=1
    fi
    sleep "$retry_every"
    waited=$((waited + retry_every))
  done
}

apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
