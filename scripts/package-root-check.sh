#!/usr/bin/env bash
# Installs the Debian packages into a clean Debian 12 root made with debootstrap, as a new user
# would, and shows what can be shown without a running systemd: the programs run, the station's
# command ends as its unit expects (130 when stopped, 4 for a bad image), the unit passes
# `systemd-analyze verify` and `security`, removal disables the stations, and purge removes the
# programs but keeps the records and the settings.
#   scripts/package-root-check.sh [ROOT]     (needs root; ROOT is made when it does not exist)
# It is slow (a few minutes, and a network mirror), so scripts/test.sh runs it only when
# FLASHFEEDER_ROOT_CHECK=1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-build-package/root}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
ls build-package/flashfeeder-cli_*.deb build-package/flashfeeder_*.deb >/dev/null

if [ ! -x "$root/usr/bin/apt-get" ]; then
    echo "-- debootstrap bookworm into $root"
    debootstrap --variant=minbase bookworm "$root" "$mirror" >/dev/null
fi
cleanup() {
    umount "$root/proc" 2>/dev/null || true
    umount "$root/dev" 2>/dev/null || true
}
trap cleanup EXIT
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
check() { echo "   $1"; }
fail() { echo "FAILED: $1"; exit 1; }

echo "-- install both packages with apt"
rm -rf "$root/tmp/packages" && mkdir -p "$root/tmp/packages"
cp build-package/flashfeeder-cli_*.deb build-package/flashfeeder_*.deb "$root/tmp/packages/"
in_root apt-get update -qq
debs=()
for deb in "$root"/tmp/packages/*.deb; do debs+=("/tmp/packages/$(basename "$deb")"); done
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null
in_root dpkg -s flashfeeder-cli flashfeeder | grep -q "Status: install ok installed" || fail "not installed"
# shellcheck disable=SC2016  # dpkg-query's own ${field} syntax
check "installed: $(in_root dpkg-query -W -f='${Package} ${Version}, ' flashfeeder-cli flashfeeder)"

echo "-- the programs run"
in_root flashfeeder-cli --version
in_root flashfeeder --version              # no display: answered before the window system is needed
in_root flashfeeder --help | head -1
in_root flashfeeder-image inspect --builtin | tail -1

echo "-- the station, run as its unit runs it"
unit="$root/usr/lib/systemd/system/flashfeeder-station@.service"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
mkdir -p "$root/etc/flashfeeder" "$root/var/lib/flashfeeder/images"
in_root flashfeeder-image pack --firmware-version "PRMA-10.65;" -o /var/lib/flashfeeder/images/demo.eraw \
    /usr/share/doc/flashfeeder-cli/copyright >/dev/null
cat >"$root/etc/flashfeeder/station-demo.conf" <<'CONF'
records = "/var/lib/flashfeeder/records.sqlite"
driver = "sim"
station = "demo"
operator = "Operator One"
batch = "WO-1"
[flash]
image = "/var/lib/flashfeeder/images/demo.eraw"
confirm-timeout = 2
CONF
command=${exec_start//%i/demo}
set +e
in_root sh -c "$command >/tmp/station.out 2>&1 & pid=\$!; sleep 3; kill -INT \$pid; wait \$pid"
stopped=$?
set -e
grep -q '"event":"result"' "$root/tmp/station.out" || { cat "$root/tmp/station.out"; fail "no result"; }
grep -q "^SuccessExitStatus=.*\b$stopped\b" "$unit" || fail "stopped station ended $stopped"
check "stopped by its signal: exit $stopped, a success for the unit ($(grep ^SuccessExitStatus= "$unit"))"
echo not-an-image >"$root/var/lib/flashfeeder/images/demo.eraw"
set +e
in_root sh -c "$command >/tmp/station.out 2>&1"
bad=$?
set -e
grep -q "^RestartPreventExitStatus=.*\b$bad\b" "$unit" || fail "bad image ended $bad"
check "bad image: exit $bad, not restarted ($(grep ^RestartPreventExitStatus= "$unit"))"
in_root flashfeeder-cli --records /var/lib/flashfeeder/records.sqlite records list | tail -n +2 | grep -q demo ||
    fail "no record"
check "records: $(in_root flashfeeder-cli --records /var/lib/flashfeeder/records.sqlite records list | tail -n +2 | wc -l)"

echo "-- the unit"
systemd-analyze verify --man=no "$unit" 2>&1 | grep -v "is not executable" || true
cp "$unit" "$root/tmp/flashfeeder-station@demo.service"
systemd-analyze security --offline=true --root="$root" "$root/tmp/flashfeeder-station@demo.service" | tail -1

echo "-- an enabled station, then removal and purge"
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf /usr/lib/systemd/system/flashfeeder-station@.service \
    "$root/etc/systemd/system/multi-user.target.wants/flashfeeder-station@demo.service"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq flashfeeder flashfeeder-cli >/dev/null
if [ -e "$root/usr/bin/flashfeeder-cli" ] || [ -e "$root/usr/bin/flashfeeder" ]; then fail "programs left"; fi
[ ! -L "$root/etc/systemd/system/multi-user.target.wants/flashfeeder-station@demo.service" ] || fail "link left"
[ -s "$root/var/lib/flashfeeder/records.sqlite" ] || fail "records deleted"
[ -f "$root/etc/flashfeeder/station-demo.conf" ] || fail "settings deleted"
check "purged: programs and the enabled link gone; records and settings kept"
echo "clean root: packages install, the station ends as its unit expects, purge keeps the records"
