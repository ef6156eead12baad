#!/usr/bin/env bash
# Installs the .deb into a clean Debian 12 root and runs it there: debootstrap minbase, then apt
# installs the package with the dependencies its control file names (from Debian's registry),
# then, in a network namespace of its own with only loopback, as an ordinary user, chatserverd
# hosts a session in which two chatcli exchange a line, and chatclient starts offscreen and stops
# on SIGTERM. Needs root (debootstrap, chroot, unshare).
#   packaging/package-test.sh PACKAGE.deb WORK_FOLDER
set -euo pipefail
deb=$(realpath "$1")
work=$2
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
if [[ $(id -u) -ne 0 ]]; then
  echo "package-test: needs root (debootstrap, chroot)" >&2
  exit 1
fi

mkdir -p "$work"
work=$(realpath "$work")
root=$work/root
cache=$work/debootstrap-cache
mounted=()
cleanup() {
  for ((k = ${#mounted[@]} - 1; k >= 0; k--)); do umount -l "${mounted[k]}" 2>/dev/null || true; done
}
trap cleanup EXIT

rm -rf "$root"
mkdir -p "$root" "$cache"
echo "package-test: debootstrap --variant=minbase bookworm (about a minute)"
debootstrap --variant=minbase --cache-dir="$cache" bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log" >&2; exit 1; }

for fs in proc dev; do
  mount --bind "/$fs" "$root/$fs"
  mounted+=("$root/$fs")
done
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
cp "$deb" "$root/tmp/"
echo "package-test: apt-get install ./$(basename "$deb") in the new root"
chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive bash -c "
  set -e
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends /tmp/$(basename "$deb")
  useradd --create-home chatter" >"$work/install.log" 2>&1 ||
  { tail -20 "$work/install.log" >&2; exit 1; }

cat >"$root/tmp/exchange.sh" <<'SCRIPT'
#!/bin/bash
# Runs inside the root as the user chatter, in a network namespace with only loopback.
set -u
cd /tmp
export HOME=/home/chatter LC_ALL=C.UTF-8
fail() { echo "package-test: $*" >&2; exit 1; }
wait_for() {  # file text
  for _ in $(seq 100); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
for program in chatserver chatclient chatserverd chatcli; do
  [[ -x /usr/bin/$program ]] || fail "/usr/bin/$program is missing"
  ! ldd /usr/bin/$program | grep -q 'not found' || fail "$program misses a library"
done
chatserverd >daemon.out 2>daemon.err & daemon=$!
wait_for daemon.out "hosting a session" || fail "chatserverd did not start: $(cat daemon.err)"
# Bob listens until Alice's line has come; Alice sends one line and leaves at the end of input.
mkfifo bob.in
chatcli 127.0.0.1 <bob.in >bob.out 2>bob.err & bob=$!
exec 3>bob.in
wait_for bob.err "as ID 1" || fail "the first chatcli did not join: $(cat bob.err)"
printf 'こんにちは from Alice\n' | chatcli 127.0.0.1 >alice.out 2>alice.err || fail "alice: $(cat alice.err)"
wait_for bob.out "[2] こんにちは from Alice" || fail "the line did not arrive: $(cat bob.out bob.err)"
# The server's next tick shows both players' status.
wait_for daemon.out "ID 1: OnLine 0" || fail "chatserverd showed no status line: $(cat daemon.out)"
exec 3>&-
wait "$bob" || fail "the second chatcli did not end cleanly: $(cat bob.err)"
QT_QPA_PLATFORM=offscreen chatclient >client.out 2>&1 & client=$!
sleep 2
kill -TERM "$client"; wait "$client" || fail "chatclient did not stop cleanly: $(cat client.out)"
kill -TERM "$daemon"; wait "$daemon" || fail "chatserverd did not stop cleanly: $(cat daemon.err)"
wait_for daemon.out "debug log written to $HOME/.local/state/vexlo/Vexlo.txt" ||
  fail "chatserverd wrote no log in the state folder: $(cat daemon.out)"
echo "--- chatserverd"; cat daemon.out
echo "--- alice: printf 'こんにちは from Alice\n' | chatcli 127.0.0.1"; cat alice.err alice.out
echo "--- bob: chatcli 127.0.0.1"; cat bob.err bob.out
SCRIPT
chmod 755 "$root/tmp/exchange.sh"
chmod 1777 "$root/tmp"

echo "package-test: chatserverd and two chatcli in the installed root"
unshare -n bash -c "ip link set lo up && chroot --userspec=chatter:chatter '$root' /tmp/exchange.sh"
echo "package-test: dpkg -L vexlo-chat"
chroot "$root" dpkg -L vexlo-chat | grep -E '^/usr/(bin|share/(applications|icons|man))|systemd' | sort
echo "package-test: passed"
