#!/usr/bin/env bash
# Installs the Debian packages into a clean Debian 12 root made with debootstrap, as a new user
# would, and shows first what can be shown without a running systemd: the programs run, the
# station's command ends as its unit expects (130 when stopped, 4 for a bad image), the unit passes
# `systemd-analyze verify` and `security`, removal disables the stations, and purge removes the
# programs but keeps the records and the settings. Then it installs them again with systemd,
# boots the root with systemd-nspawn and runs the station as a service, first as the installed
# station page's section on the simulated device says, literally: it writes a simulated device,
# confirms it and logs it to the journal, `systemctl stop` leaves it inactive, an upgrade restarts it,
# a bad image is not restarted, and purge stops and disables a running, enabled station.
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
mkdir -p "$root/etc/flashfeeder" "$root/srv/flashfeeder/images"
in_root flashfeeder-image pack --force --firmware-version "PRMA-10.65;" -o /srv/flashfeeder/images/demo.eraw \
    /usr/share/doc/flashfeeder-cli/copyright >/dev/null
cat >"$root/etc/flashfeeder/station-demo.conf" <<'CONF'
records = "/var/lib/flashfeeder/records.sqlite"
driver = "sim"
station = "demo"
operator = "Operator One"
batch = "WO-1"
[flash]
image = "/srv/flashfeeder/images/demo.eraw"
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
echo not-an-image >"$root/srv/flashfeeder/images/demo.eraw"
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

echo "-- the station as a service of a running systemd (the root booted with systemd-nspawn)"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq systemd systemd-sysv dbus "${debs[@]}" >/dev/null
# The journal kept on disk, so that it can be read once the root is shut down.
mkdir -p "$root/var/log/journal"
cleanup  # systemd-nspawn mounts its own /proc and /dev
boot_log=$(mktemp)
systemd-nspawn --quiet --register=no --keep-unit --directory="$root" --boot --console=pipe >"$boot_log" 2>&1 &
nspawn=$!
stop_boot() {
    if kill -0 "$nspawn" 2>/dev/null; then kill "$nspawn"; fi
    wait "$nspawn" 2>/dev/null || true
}
trap stop_boot EXIT
# The root's init: the process running systemd under systemd-nspawn.
init=""
for _ in $(seq 100); do
    for child in $(pgrep -P "$nspawn" || true); do
        if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ]; then init=$child; fi
    done
    [ -n "$init" ] && break
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.2
done
[ -n "$init" ] || { cat "$boot_log"; fail "the root did not boot"; }
in_boot() {
    timeout 120 nsenter --target "$init" --mount --uts --ipc --net --pid --root --wd \
        /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# Waits up to a minute for a command to succeed.
wait_for() {
    for _ in $(seq 300); do
        if "$@"; then return 0; fi
        sleep 0.2
    done
    return 1
}
manager_listens() { [ -S "/proc/$init/root/run/systemd/private" ]; }
wait_for manager_listens || fail "systemd in the root does not listen"
state=$(in_boot timeout 60 systemctl is-system-running --wait || true)
check "booted: $state"
unit_state() { in_boot systemctl show -p "$1" --value flashfeeder-station@demo.service; }
unit_is() { [ "$(unit_state ActiveState)" = "$1" ]; }
has_result() {
    in_boot journalctl -b -q -u flashfeeder-station@demo.service -o cat FLASHFEEDER_EVENT=result | grep -q .
}
root_is_down() { ! kill -0 "$nspawn" 2>/dev/null; }

# The station page's section on the simulated device, followed as it is written (as root, so
# without sudo): its first block sets the station up and starts it, its second reads the result.
doc_block() {
    awk -v section="$1" -v want="$2" '
        /^## / { in_section = ($0 == "## " section) }
        in_section && /^```sh$/ { if (++n == want) { printing = 1; next } }
        printing && /^```$/ { printing = 0 }
        printing { print }' "$root/usr/share/doc/flashfeeder-cli/station.md" | sed 's/^sudo //'
}
setup=$(doc_block "Try it on the simulated device" 1)
[ -n "$setup" ] || fail "no simulated-device section in the installed station page"
in_boot bash -euo pipefail -c "$setup" >/dev/null
wait_for has_result || {
    in_boot journalctl -b -q -u flashfeeder-station@demo.service --no-pager | tail -20
    fail "no result in the journal"
}
read_result=$(in_boot bash -euo pipefail -c "$(doc_block "Try it on the simulated device" 2)")
grep -q '"result":"confirmed"' <<<"$read_result" || fail "the device was not confirmed: $read_result"
unit_is inactive || fail "the page's stop left the station $(unit_state ActiveState)"
check "the station page's simulated device, followed literally: written, confirmed, stopped"
in_boot setpriv --reuid=65534 --regid=65534 --clear-groups flashfeeder-image inspect /srv/flashfeeder/images/demo.eraw \
    >/dev/null || fail "the station's image cannot be inspected without root"
check "the station's image inspected by a user without privileges"
entries=$(in_boot journalctl -b -q -o cat SYSLOG_IDENTIFIER=flashfeeder-cli _SYSTEMD_UNIT=flashfeeder-station@demo.service | wc -l)
notice=$(in_boot journalctl -b -q -o cat -p notice SYSLOG_IDENTIFIER=flashfeeder-cli | wc -l)
[ "$entries" -le 40 ] || fail "$entries journal entries for one device"
check "a device written and confirmed: $entries journal entries, $notice at NOTICE or above"
in_boot journalctl -b -q -o verbose FLASHFEEDER_EVENT=result | grep -q "FLASHFEEDER_RECORD_ID=" ||
    fail "no record id field in the journal"
in_boot systemctl start flashfeeder-station@demo.service
wait_for unit_is active || fail "the station did not start again"

main_pid=$(unit_state MainPID)
# The booted root has a /tmp of its own: the packages go where it sees them.
mkdir -p "$root/root/packages"
cp "$root"/tmp/packages/*.deb "$root/root/packages/"
in_boot env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall "${debs[@]/#\/tmp\//\/root\/}" >/dev/null
if ! unit_is active || [ "$(unit_state MainPID)" = "$main_pid" ]; then
    fail "an upgrade did not restart the running station"
fi
check "an upgrade restarts the running station (main process $main_pid, then $(unit_state MainPID))"

in_boot systemctl stop flashfeeder-station@demo.service
if ! unit_is inactive || [ "$(unit_state Result)" != success ]; then
    fail "stopped station: $(unit_state ActiveState), $(unit_state Result)"
fi
check "systemctl stop: $(unit_state ActiveState), result $(unit_state Result)"

echo not-an-image >"$root/srv/flashfeeder/images/demo.eraw"
in_boot systemctl start flashfeeder-station@demo.service
wait_for unit_is failed || fail "a bad image: $(unit_state ActiveState)"
sleep 7  # longer than RestartSec
if ! unit_is failed || [ "$(unit_state NRestarts)" != 0 ]; then
    fail "a bad image was restarted $(unit_state NRestarts) times"
fi
check "a bad image: $(unit_state ActiveState), exit $(unit_state ExecMainStatus), restarted $(unit_state NRestarts) times"

in_boot flashfeeder-image extract --builtin --force -o /srv/flashfeeder/images/demo.eraw >/dev/null
in_boot systemctl reset-failed flashfeeder-station@demo.service
in_boot systemctl enable --now --quiet flashfeeder-station@demo.service
wait_for unit_is active || fail "the station did not start again"
in_boot env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq flashfeeder flashfeeder-cli >/dev/null
! unit_is active || fail "purge left the station running"
[ ! -L "$root/etc/systemd/system/multi-user.target.wants/flashfeeder-station@demo.service" ] ||
    fail "purge left the station enabled"
[ -s "$root/var/lib/private/flashfeeder/records.sqlite" ] || fail "purge deleted the records"
check "purge of a running, enabled station: $(unit_state ActiveState), not enabled, records kept"
in_boot systemctl poweroff || true
wait_for root_is_down || fail "the root did not shut down"
echo "clean root: packages install, the station runs, stops and upgrades as a service, purge keeps the records"
