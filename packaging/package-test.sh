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
#  5. The unit under real systemd: the two packages installed again, now with their recommends
#     (avahi-daemon, libnss-mdns), and the root booted as a container (systemd-nspawn -b) with
#     two network interfaces of its own. Inside, once chatserverd.service and avahi-daemon run:
#     the unit runs as the user vexlo-chat, its journal says the session is announced and at
#     which addresses it is reachable, avahi-browse sees _vexlo-chat._tcp with its TXT records,
#     the .local name resolves, and chatcli - joins the one session (heard on both interfaces)
#     and exchanges a line. Skipped, with the reason, where systemd-nspawn cannot boot a
#     container.
#  6. Purge of vexlo-chat-server: its files, its unit's state and its state folder go; the
#     system user stays, as Debian's policy has it.
#  7. apt-get build-dep on the source tree, then dpkg-buildpackage as an ordinary user: the
#     Build-Depends are complete.
# Needs root (debootstrap, chroot, unshare, systemd-nspawn).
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

echo "package-test: vexlo-chat-server and vexlo-chat-cli again, with their recommends"
in_root "apt-get remove -y vexlo-chat-server vexlo-chat-cli && apt-get install -y \
  /tmp/debs/vexlo-chat-server_${version}_$arch.deb /tmp/debs/vexlo-chat-cli_${version}_$arch.deb \
  avahi-utils iproute2" >"$work/install-recommends.log" 2>&1 ||
  { tail -20 "$work/install-recommends.log" >&2; exit 1; }
for recommended in avahi-daemon libnss-mdns; do
  in_root "dpkg-query -W -f='\${db:Status-Status}' $recommended" 2>/dev/null | grep -qx installed ||
    fail "$recommended did not come with the packages' recommends"
done
in_root "getent passwd vexlo-chat" >/dev/null || fail "vexlo-chat-server made no user vexlo-chat"

# Two interfaces of the container's own before avahi-daemon starts: veths whose other ends lie
# in a network namespace of their own, so that nothing sent comes back on the other interface
# (avahi-daemon would take its own answers for another host's). The check runs after everything
# else has started, then the container powers off.
cat >"$root/etc/systemd/system/vexlo-test-network.service" <<'UNIT'
[Unit]
Description=Two network interfaces for the package test
Before=avahi-daemon.service chatserverd.service network.target
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/sbin/ip netns add vexlo-peer
ExecStart=/usr/sbin/ip link add vx0 type veth peer name vx0p netns vexlo-peer
ExecStart=/usr/sbin/ip link add vx1 type veth peer name vx1p netns vexlo-peer
ExecStart=/usr/sbin/ip -n vexlo-peer link set vx0p up
ExecStart=/usr/sbin/ip -n vexlo-peer link set vx1p up
ExecStart=/usr/sbin/ip addr add 10.77.10.1/24 dev vx0
ExecStart=/usr/sbin/ip addr add 10.77.11.1/24 dev vx1
ExecStart=/usr/sbin/ip link set vx0 multicast on up
ExecStart=/usr/sbin/ip link set vx1 multicast on up
[Install]
WantedBy=multi-user.target
UNIT
cat >"$root/etc/systemd/system/vexlo-test-check.service" <<'UNIT'
[Unit]
Description=The package test's checks of the booted system
After=multi-user.target chatserverd.service avahi-daemon.service
SuccessAction=poweroff
FailureAction=poweroff
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/vexlo-test-check
StandardOutput=file:/root/boot-check.out
StandardError=inherit
[Install]
WantedBy=multi-user.target
UNIT
cat >"$root/usr/local/sbin/vexlo-test-check" <<'SCRIPT'
#!/bin/bash
# Runs in the booted container. Ends with "boot-check: passed" when all holds.
set -u
fail() { echo "boot-check: $*"; exit 1; }
journal() { journalctl -b -u chatserverd --no-pager -o cat; }
for _ in $(seq 150); do journal | grep -q 'announced on the LAN as' && break; sleep 0.2; done
echo "--- journalctl -u chatserverd"; journal
systemctl is-active --quiet avahi-daemon || fail "avahi-daemon does not run"
systemctl is-active --quiet chatserverd || fail "chatserverd.service does not run"
pid=$(systemctl show -P MainPID chatserverd)
user=$(stat -c %U "/proc/$pid")
[[ $user == vexlo-chat ]] || fail "chatserverd runs as '$user', not vexlo-chat"
journal | grep -qF 'chatserverd: announced on the LAN as "vexlotest" (_vexlo-chat._tcp on vexlotest.local)' ||
  fail "chatserverd.service was not announced"
reachable=$(journal | grep '^chatserverd: reachable at ')
for address in 10.77.10.1 10.77.11.1 vexlotest.local; do
  grep -qF "$address" <<<"$reachable" || fail "chatserverd.service does not name $address: $reachable"
done
echo "--- avahi-browse -rtp _vexlo-chat._tcp"
timeout 10 avahi-browse -rtp _vexlo-chat._tcp >/root/browse.out 2>&1
cat /root/browse.out
grep -qF '=;vx0;IPv4;vexlotest;_vexlo-chat._tcp;local;vexlotest.local;10.77.10.1;47624;"txtvers=1" "protocol=1" "players=0/8"' \
  /root/browse.out || fail "avahi-browse did not see the session with its records"
echo "--- getent hosts vexlotest.local"
getent hosts vexlotest.local || fail "vexlotest.local does not resolve (libnss-mdns)"
cd /home/chatter
echo "--- chatcli -, as chatter"
printf 'hello from the package test\n' | timeout 30 runuser -u chatter -- env LC_ALL=C.UTF-8 chatcli - \
  >/root/pick.out 2>/root/pick.err || fail "chatcli - failed: $(cat /root/pick.err)"
cat /root/pick.err /root/pick.out
grep -q 'found "vexlotest" at 10.77.1[01].1 on the LAN' /root/pick.err || fail "chatcli - found no session"
grep -qx '\[1\] hello from the package test' /root/pick.out || fail "the line did not come back"
echo "--- chatcli vexlotest.local </dev/null, as chatter"
timeout 30 runuser -u chatter -- chatcli vexlotest.local </dev/null 2>/root/name.err ||
  fail "chatcli vexlotest.local failed: $(cat /root/name.err)"
cat /root/name.err
echo "boot-check: passed"
SCRIPT
chmod 755 "$root/usr/local/sbin/vexlo-test-check"
in_root "systemctl enable vexlo-test-network.service vexlo-test-check.service" >/dev/null 2>&1
echo vexlotest >"$root/etc/hostname"

echo "package-test: the root booted as a container (systemd-nspawn -b)"
booted=0
why_not=""
if ! command -v systemd-nspawn >/dev/null; then
  why_not="systemd-nspawn is not installed (packaging/test-packages.txt)"
else
  # The container mounts its own /proc and /dev.
  for ((k = ${#mounted[@]} - 1; k >= 0; k--)); do umount -l "${mounted[k]}"; done
  mounted=()
  rm -f "$root/root/boot-check.out"
  # No machine registration and no scope of its own: the host need not run systemd.
  systemd-nspawn --boot --directory="$root" --register=no --keep-unit \
    --private-network --hostname=vexlotest --console=passive >"$work/boot.log" 2>&1 &
  container=$!
  # The check powers the container off when it ends. One still up after 5 minutes is asked to
  # halt, and 20 s later, as systemd-nspawn takes a second request, ended at once.
  for ((waited = 0; waited < 300; waited++)); do
    kill -0 "$container" 2>/dev/null || break
    sleep 1
  done
  for ((tries = 0; tries < 2; tries++)); do
    kill -0 "$container" 2>/dev/null || break
    kill -TERM "$container" 2>/dev/null || true
    for ((waited = 0; waited < 20; waited++)); do
      kill -0 "$container" 2>/dev/null || break
      sleep 1
    done
  done
  wait "$container" || true
  if [[ -s $root/root/boot-check.out ]]; then
    booted=1
  else
    why_not="the container did not boot here: $(grep -v '^$' "$work/boot.log" | tail -3 | tr '\n' ' ')"
  fi
  for fs in proc dev; do
    mount --bind "/$fs" "$root/$fs"
    mounted+=("$root/$fs")
  done
fi
if [[ $booted == 1 ]]; then
  cat "$root/root/boot-check.out"
  grep -qx 'boot-check: passed' "$root/root/boot-check.out" ||
    fail "the unit under systemd: $(grep '^boot-check:' "$root/root/boot-check.out")"
else
  echo "package-test: the boot check is skipped: $why_not"
  # What the unit's run leaves, for the purge to remove.
  in_root "mkdir -p /var/lib/vexlo/chatserverd && touch /var/lib/vexlo/chatserverd/Vexlo.txt"
fi
in_root "systemctl disable vexlo-test-network.service vexlo-test-check.service &&
  rm /etc/systemd/system/vexlo-test-network.service /etc/systemd/system/vexlo-test-check.service \
    /usr/local/sbin/vexlo-test-check" >/dev/null 2>&1
# As an earlier version's unit, run as a transient user, left it: under /var/lib/private.
in_root "mkdir -p /var/lib/private/vexlo/chatserverd &&
  touch /var/lib/private/vexlo/chatserverd/Vexlo.1.txt"

echo "package-test: purge vexlo-chat-server"
in_root "apt-get purge -y vexlo-chat-server" >"$work/purge.log" 2>&1 ||
  { tail -20 "$work/purge.log" >&2; exit 1; }
for left in /usr/bin/chatserverd /lib/systemd/system/chatserverd.service /var/lib/vexlo \
  /var/lib/private/vexlo /etc/systemd/system/multi-user.target.wants/chatserverd.service; do
  [[ ! -e $root$left && ! -L $root$left ]] || fail "$left is left after the purge"
done
! in_root "dpkg -s vexlo-chat-server" >/dev/null 2>&1 || fail "vexlo-chat-server is still known to dpkg"
in_root "getent passwd vexlo-chat" >/dev/null || fail "the purge removed the system user vexlo-chat"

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
