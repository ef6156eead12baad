#!/usr/bin/env bash
# Installs the packages that `make package` built into a clean Debian 12 root and runs them
# there, then rebuilds them from the source there:
#  1. debootstrap minbase and systemd; vexlo-chat-server and vexlo-chat-cli with the dependencies their
#     control files name (from Debian's registry, no recommends): nothing of Qt or X may come.
#  2. In a network namespace of its own with only loopback, as an ordinary user, chatserverd
#     hosts a session in which two chatcli exchange a line.
#  3. vexlo-chat (the windows), no recommends: a Japanese font must come with it; chatclient
#     starts offscreen and stops on SIGTERM.
#  4. The unit: systemd-analyze's offline security check (exposure at most 3.0) and verify.
#  5. Purge of vexlo-chat-server: its files, its unit's state and its state folder go.
#  6. apt-get build-dep on the source tree, then dpkg-buildpackage as an ordinary user: the
#     Build-Depends are complete.
# Needs root (debootstrap, chroot, unshare).
#   packaging/package-test.sh PACKAGE_FOLDER WORK_FOLDER
set -euo pipefail
packages=$(realpath "$1")
work=$2
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
if [[ $(id -u) -ne 0 ]]; then
  echo "package-test: needs root (debootstrap, chroot)" >&2
  exit 1
fi
version=$(dpkg-parsechangelog -l "$(dirname "$0")/../debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
deb() { echo "$packages/$1_${version}_$arch.deb"; }
for name in vexlo-chat vexlo-chat-server vexlo-chat-cli; do
  [[ -f $(deb $name) ]] || { echo "package-test: $(deb $name) is missing" >&2; exit 1; }
done

mkdir -p "$work"
work=$(realpath "$work")
root=$work/root
cache=$work/debootstrap-cache
mounted=()
cleanup() {
  for ((k = ${#mounted[@]} - 1; k >= 0; k--)); do umount -l "${mounted[k]}" 2>/dev/null || true; done
}
trap cleanup EXIT
fail() { echo "package-test: $*" >&2; exit 1; }
in_root() { chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 bash -c "$1"; }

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
mkdir -p "$root/tmp/debs"
cp "$packages"/*.deb "$root/tmp/debs/"
# A Debian system has systemd (not running here: the chroot has no init); minbase leaves it out.
in_root "apt-get update -qq && apt-get install -y -qq --no-install-recommends systemd &&
  useradd --create-home chatter" >"$work/install.log" 2>&1 ||
  { tail -20 "$work/install.log" >&2; exit 1; }

echo "package-test: vexlo-chat-server and vexlo-chat-cli, without recommends"
in_root "apt-get install -y --no-install-recommends \
  /tmp/debs/vexlo-chat-server_${version}_$arch.deb /tmp/debs/vexlo-chat-cli_${version}_$arch.deb" \
  >"$work/install-headless.log" 2>&1 || { tail -20 "$work/install-headless.log" >&2; exit 1; }
pulled=$(sed -n 's/^Setting up \([^ :]*\).*/\1/p' "$work/install-headless.log" | sort)
echo "package-test: the two packages brought $(echo "$pulled" | wc -l) packages"
if grep -E '^(libqt|qt6|libx11|libxcb|libgl|libegl|libwayland|fontconfig)' <<<"$pulled"; then
  fail "the headless packages pull in Qt or X"
fi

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
for program in chatserverd chatcli; do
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
kill -TERM "$daemon"; wait "$daemon" || fail "chatserverd did not stop cleanly: $(cat daemon.err)"
wait_for daemon.out "debug log written to $HOME/.local/state/vexlo/chatserverd/Vexlo.txt" ||
  fail "chatserverd wrote no log in the state folder: $(cat daemon.out)"
echo "--- chatserverd"; cat daemon.out
echo "--- alice: printf 'こんにちは from Alice\n' | chatcli 127.0.0.1"; cat alice.err alice.out
echo "--- bob: chatcli 127.0.0.1"; cat bob.err bob.out
SCRIPT
chmod 755 "$root/tmp/exchange.sh"
chmod 1777 "$root/tmp"

echo "package-test: chatserverd and two chatcli in the installed root"
unshare -n bash -c "ip link set lo up && chroot --userspec=chatter:chatter '$root' /tmp/exchange.sh"

echo "package-test: vexlo-chat, without recommends"
in_root "apt-get install -y --no-install-recommends /tmp/debs/vexlo-chat_${version}_$arch.deb" \
  >"$work/install-windows.log" 2>&1 || { tail -20 "$work/install-windows.log" >&2; exit 1; }
# Whichever came of the alternatives the package names: fonts-ipafont-gothic, a package that
# provides fonts-japanese-gothic, or fonts-noto-cjk.
fonts=$(in_root "dpkg-query -W -f='\${db:Status-Status} \${Package} \${Provides}\n'" |
  awk '$1 == "installed" && ($2 == "fonts-ipafont-gothic" || $2 == "fonts-noto-cjk" ||
    / fonts-japanese-gothic/) { print $2 }')
[[ -n $fonts ]] || fail "no Japanese font came with vexlo-chat"
echo "package-test: the Japanese font that came: $fonts"
cat >"$root/tmp/windows.sh" <<'SCRIPT'
#!/bin/bash
set -u
cd /tmp
export HOME=/home/chatter LC_ALL=C.UTF-8
QT_QPA_PLATFORM=offscreen chatclient >client.out 2>&1 & client=$!
sleep 2
kill -TERM "$client"; wait "$client" || { echo "chatclient did not stop cleanly: $(cat client.out)" >&2; exit 1; }
SCRIPT
chmod 755 "$root/tmp/windows.sh"
unshare -n bash -c "ip link set lo up && chroot --userspec=chatter:chatter '$root' /tmp/windows.sh"

echo "package-test: the unit"
unit=$root/lib/systemd/system/chatserverd.service
[[ -f $unit ]] || fail "vexlo-chat-server installed no chatserverd.service"
systemd-analyze security --offline=true --threshold=30 "$unit" >"$work/security.log" 2>&1 ||
  { tail -5 "$work/security.log" >&2; fail "the unit's exposure is above 3.0"; }
tail -1 "$work/security.log"
systemd-analyze verify --man=no --root="$root" /lib/systemd/system/chatserverd.service \
  >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "systemd-analyze verify found faults in the unit"; }
# What the unit's transient user leaves: systemd keeps its state under /var/lib/private.
in_root "mkdir -p /var/lib/private/vexlo/chatserverd &&
  touch /var/lib/private/vexlo/chatserverd/Vexlo.txt &&
  ln -sfn private/vexlo /var/lib/vexlo"

echo "package-test: purge vexlo-chat-server"
in_root "apt-get purge -y vexlo-chat-server" >"$work/purge.log" 2>&1 ||
  { tail -20 "$work/purge.log" >&2; exit 1; }
for left in /usr/bin/chatserverd /lib/systemd/system/chatserverd.service /var/lib/vexlo \
  /var/lib/private/vexlo /etc/systemd/system/multi-user.target.wants/chatserverd.service; do
  [[ ! -e $root$left && ! -L $root$left ]] || fail "$left is left after the purge"
done
! in_root "dpkg -s vexlo-chat-server" >/dev/null 2>&1 || fail "vexlo-chat-server is still known to dpkg"

echo "package-test: apt-get build-dep and dpkg-buildpackage from the source, in the root"
mkdir -p "$root/tmp/build/vexlo-chat"
repo=$(realpath "$(dirname "$0")/..")
git -C "$repo" ls-files -z | (cd "$repo" && xargs -0 cp --parents -t "$root/tmp/build/vexlo-chat")
in_root "chown -R chatter:chatter /tmp/build"
in_root "apt-get build-dep -y --no-install-recommends /tmp/build/vexlo-chat" >"$work/build-dep.log" 2>&1 ||
  { tail -20 "$work/build-dep.log" >&2; fail "apt-get build-dep failed"; }
chroot --userspec=chatter:chatter "$root" /usr/bin/env HOME=/home/chatter LC_ALL=C.UTF-8 bash -c \
  "cd /tmp/build/vexlo-chat && dpkg-buildpackage -us -uc -b" >"$work/rebuild.log" 2>&1 ||
  { tail -30 "$work/rebuild.log" >&2; fail "dpkg-buildpackage failed in the clean root"; }
for name in vexlo-chat vexlo-chat-server vexlo-chat-cli; do
  [[ -f $root/tmp/build/${name}_${version}_$arch.deb ]] || fail "the rebuild made no $name"
done
echo "package-test: passed"
