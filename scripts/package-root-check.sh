#!/usr/bin/env bash
# Installs the Debian packages into a clean Debian 12 root made with debootstrap, as a new user
# would, and shows first what can be shown without a running systemd: the programs run, the
# station's command ends as its unit expects (130 when stopped, 4 for a bad image), the unit passes
# `systemd-analyze verify` and `security`, removal disables the stations, and purge removes the
# programs but keeps the records and the settings. Then, in the root cleared of what that left and
# booted with systemd-nspawn, it follows the installed station page (docs/station.md) block by
# block as an administrator with sudo would, from the packages' installation on: the line's
# station and the simulated device's are set up, written, confirmed, read in the journal and the
# records, served on the live page, changed by drop-in files and given a new image; what it cannot
# run there (the kiosk browser, the arm64 board) is named. Then `systemctl stop` leaves a station
# inactive, an upgrade restarts it, a bad image is not restarted, and purge stops and disables a
# running, enabled station.
#   scripts/package-root-check.sh [ROOT]     (needs root; ROOT is made when it does not exist)
#   scripts/package-root-check.sh --page-marks PAGE   (only that every shell block of PAGE is marked
#                                                      and known here; quick, no root)
# It is slow (a few minutes, and a network mirror), so scripts/test.sh runs it only when
# FLASHFEEDER_ROOT_CHECK=1.
set -euo pipefail
cd "$(dirname "$0")/.."
# The station page's fenced blocks, each marked by the comment line before it
# (<!-- station-test: NAME -->), into one file each in folder $2, in the page's order:
# NN-NAME.LANGUAGE. A shell block without its mark, or a mark without its block, fails, so that no
# command of the page goes unseen. The blocks, in order, that this check knows what to do with:
page_blocks="install device-access settings-file settings drop-in credential demo-start demo-result results records serve serve-hosts kiosk update-image arm64-build arm64-install"
split_page() {
    awk -v out="$2" '
        function bad(why) { print "station.md:" NR ": " why > "/dev/stderr"; failed = 1 }
        in_block && /^```$/ { in_block = 0; if (file != "") close(file); file = ""; next }
        in_block { if (file != "") print > file; next }
        /^<!-- station-test: [a-z0-9-]+ -->$/ { if (name != "") bad("a mark without its block"); name = $3; next }
        /^```/ {
            in_block = 1
            language = substr($0, 4)
            if (language ~ /^(sh|bash|shell|console)$/ && name == "") bad("a shell block without a station-test mark")
            file = name == "" ? "" : sprintf("%s/%02d-%s.%s", out, ++n, name, language)
            if (file != "") printf "" > file
            name = ""
            next
        }
        name != "" { bad("a mark without its block") }
        END { if (in_block) bad("an open block"); exit failed }' "$1"
}
# scripts/package-root-check.sh --page-marks PAGE: only the page's marks, against the blocks known here.
if [ "${1:-}" = --page-marks ]; then
    marks=$(mktemp -d)
    trap 'rm -rf "$marks"' EXIT
    split_page "$2" "$marks" || exit 1
    found=$(find "$marks" -type f -printf '%f\n' | sort | sed 's/^[0-9]*-//; s/\.[a-z]*$//' | paste -sd ' ')
    [ "$found" = "$page_blocks" ] || { echo "FAILED: the page's blocks are $found, not $page_blocks"; exit 1; }
    echo "the station page: $(wc -w <<<"$found") marked blocks, each known to the clean-root check"
    exit 0
fi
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
# The station page's image, made here while the programs are installed.
mkdir -p "$root/tmp/page"
in_root flashfeeder-image extract --builtin --force -o /tmp/page/product-a.eraw >/dev/null
cp "$root/usr/share/doc/flashfeeder-cli/station.md" "$root/tmp/page/station.md"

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

echo "-- the station page, followed as it is written, in the root booted with systemd-nspawn"
# The page is followed on a computer that never had the programs: what the first part left goes.
rm -rf "$root/etc/flashfeeder" "$root/srv/flashfeeder" "$root/var/lib/flashfeeder" "$root/var/lib/private/flashfeeder"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq systemd systemd-sysv dbus sudo >/dev/null
# The page's reader: an administrator's account with sudo, whose home folder holds the packages,
# the image the page names and its update.
in_root useradd --create-home --shell /bin/bash admin
echo "admin ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/admin"
chmod 0440 "$root/etc/sudoers.d/admin"
cp "$root"/tmp/packages/*.deb "$root/tmp/page/product-a.eraw" "$root/home/admin/"
cp "$root/tmp/page/product-a.eraw" "$root/home/admin/product-a-v2.eraw"
in_root chown -R admin:admin /home/admin
# The line's bridge at port 1-2, the one thing of the page a test root has not: a simulated device
# that comes back running what it was given. Its scenario lies outside the page's folders.
mkdir -p "$root/usr/local/share/station-test"
cat >"$root/usr/local/share/station-test/line3.json" <<'SCENARIO'
{"devices": [{"serial": "3000001", "port": "1-2",
              "timing": {"reply_delay_ms": 1, "erase_ms": 2, "write_block_ms": 0},
              "after_write": {"firmware_version": "PRMA-10.65;", "restart_ms": 300}}]}
SCENARIO
# The journal kept on disk, so that it can be read once the root is shut down.
mkdir -p "$root/var/log/journal"
cleanup  # systemd-nspawn mounts its own /proc and /dev
boot_log=$(mktemp)
# A network of its own: the live page's port is the root's, not this computer's.
systemd-nspawn --quiet --register=no --keep-unit --private-network --directory="$root" --boot --console=pipe \
    >"$boot_log" 2>&1 &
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
# sudo looks the computer's own name up.
echo "127.0.1.1 $(in_boot hostname)" >>"$root/etc/hosts"
unit_state() { in_boot systemctl show -p "$1" --value "flashfeeder-station@${2:-demo}.service"; }
unit_is() { [ "$(unit_state ActiveState "${2:-demo}")" = "$1" ]; }
results_of() {
    in_boot journalctl -b -q -u "flashfeeder-station@$1.service" -o cat FLASHFEEDER_EVENT=result
}
results_since() { [ "$(results_of "$1" | wc -l)" -gt "$2" ]; }
has_result() { results_since demo 0; }
root_is_down() { ! kill -0 "$nspawn" 2>/dev/null; }
# GET /api/status of the live page in the root, naming the station as HOST: the status line.
page_status() {
    # shellcheck disable=SC2016  # expanded by the shell in the root
    in_boot timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080 &&
        printf "GET /api/status HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" "$1" >&3 &&
        head -1 <&3 | tr -d "\r"' _ "$1" 2>/dev/null
}
page_answers() { [ "$(page_status "$1")" = "HTTP/1.1 $2" ]; }

# The page as the package installs it (kept from the first part: here its installation is a step of it).
page="$root/tmp/page/station.md"
blocks=$(mktemp -d)
split_page "$page" "$blocks" || fail "the installed station page's marks"

# Runs a block as the page's reader at a login shell would, in the home folder, with no terminal.
as_reader() {
    in_boot runuser -u admin -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/home/admin USER=admin \
        LOGNAME=admin LANG=C.UTF-8 bash -euo pipefail -c "cd && $(cat "$1")" </dev/null
}
# What the test does with each block, and what it checks after it. Blocks it does not run are
# named with the reason and what stands for them.
seen=()
for block in "$blocks"/*; do
    name=$(basename "$block"); name=${name#*-}; name=${name%.*}
    seen+=("$name")
    case $name in
    install)
        as_reader "$block" >/dev/null
        in_boot dpkg -s flashfeeder-cli flashfeeder | grep -q "Status: install ok installed" || fail "not installed"
        cmp -s "$page" "$root/usr/share/doc/flashfeeder-cli/station.md" || fail "another station page installed"
        check "install: both packages, as the page names them" ;;
    device-access)
        as_reader "$block"
        in_boot id -nG admin | grep -qw plugdev || fail "the reader is not in plugdev"
        rule=/usr/lib/udev/rules.d/70-flashfeeder-ftdi.rules
        if ! grep -qF "$rule" "$page" || [ ! -s "$root$rule" ]; then fail "the page's udev rule $rule is not installed"; fi
        # No udev runs in the root: the rule is read as udev reads its lines, each a list of KEY op "value".
        bad_rule=$(grep -vE '^[[:space:]]*(#|$)' "$root$rule" |
            grep -vE '^[A-Z]+(\{[^}]+\})?(==|!=|=|\+=|:=)"[^"]*"(, *[A-Z]+(\{[^}]+\})?(==|!=|=|\+=|:=)"[^"]*")*$' || true)
        [ -z "$bad_rule" ] || fail "the udev rule has lines udev does not read: $bad_rule"
        check "device access: the reader in plugdev; the udev rule where the page says, in udev's syntax (not run: no udev in the root)" ;;
    settings-file)
        # The page's settings, with the line's bridge made the simulated device.
        { echo 'driver = "sim:/usr/local/share/station-test/line3.json"'; cat "$block"; } >"$root/home/admin/station-line3.conf"
        in_root chown admin:admin /home/admin/station-line3.conf
        check "settings: the page's file, the driver line added" ;;
    settings)
        as_reader "$block" >/dev/null
        wait_for results_since line3 0 || fail "the line's station wrote nothing: $(unit_state ActiveState line3)"
        grep -q '"result":"confirmed"' <<<"$(results_of line3)" || fail "line3: $(results_of line3)"
        moved=$(in_boot journalctl -b -q -o cat | grep -c "pre-existing public StateDirectory" || true)
        [ "$moved" = 0 ] || fail "systemd moved a state folder made before the first start"
        check "settings: the image inspected without root; line3 enabled, written and confirmed" ;;
    drop-in)
        before=$(results_of line3 | wc -l)
        as_reader "$block"
        [[ " $(unit_state Environment line3) " == *" LANGUAGE=ru "* ]] || fail "the drop-in file is not in the unit"
        wait_for results_since line3 "$before" || fail "line3 after its drop-in file: $(unit_state ActiveState line3)"
        check "drop-in file: in the unit, line3 restarted and writing" ;;
    credential)
        before=$(results_of line3 | wc -l)
        as_reader "$block"
        wait_for results_since line3 "$before" || fail "line3 after its credential: $(unit_state ActiveState line3)"
        check "credential: line3 restarted and writing" ;;
    demo-start)
        as_reader "$block" >/dev/null
        wait_for has_result || {
            in_boot journalctl -b -q -u flashfeeder-station@demo.service --no-pager | tail -20
            fail "no result in the journal"
        }
        check "simulated device: the demo station wrote its device" ;;
    demo-result)
        read_result=$(as_reader "$block")
        grep -q '"result":"confirmed"' <<<"$read_result" || fail "the device was not confirmed: $read_result"
        unit_is inactive || fail "the page's stop left the station $(unit_state ActiveState)"
        check "simulated device: confirmed, as the page reads it; stopped" ;;
    results)
        # The second command follows the journal until it is interrupted: ended after 3 seconds.
        set +e
        followed=$(in_boot timeout -s INT 3 runuser -u admin -- env -i PATH=/usr/bin:/bin HOME=/home/admin \
            USER=admin LANG=C.UTF-8 bash -euo pipefail -c "cd && $(cat "$block")" </dev/null)
        code=$?
        set -e
        [ "$code" = 124 ] || fail "reading the results ended $code before it was interrupted"
        [ "$(grep -c '"event":"result"' <<<"$followed")" -ge 3 ] || fail "results read: $followed"
        check "results: read, then followed until interrupted" ;;
    records)
        listed=$(as_reader "$block")
        grep -q line3 <<<"$listed" || fail "no record of line3: $listed"
        check "records: $(tail -n +2 <<<"$listed" | grep -c line3) of line3" ;;
    serve)
        as_reader "$block"
        wait_for page_answers localhost:8080 "200 OK" || fail "no live page: $(page_status localhost:8080)"
        check "live page: served at 127.0.0.1:8080" ;;
    serve-hosts)
        as_reader "$block"
        wait_for page_answers station-3.plant:8080 "200 OK" || fail "the listed name: $(page_status station-3.plant:8080)"
        page_answers elsewhere.example:8080 "421 Misdirected Request" ||
            fail "a name not listed: $(page_status elsewhere.example:8080)"
        # The unit with every drop-in file the page made, as systemd reads it.
        in_boot systemd-analyze verify --man=no flashfeeder-station@line3.service 2>&1 | grep -v "is not executable" &&
            fail "systemd-analyze verify finds fault with line3's unit"
        check "live page: the listed name served, another refused; the unit and its drop-in files verified" ;;
    kiosk)
        grep -qF "http://127.0.0.1:8080/" "$block" || fail "the kiosk opens another address"
        check "kiosk: not run (it needs a screen); the address it opens served above" ;;
    update-image)
        main_pid=$(unit_state MainPID line3)
        as_reader "$block"
        wait_for unit_is active line3 || fail "line3 after the new image: $(unit_state ActiveState line3)"
        [ "$(unit_state MainPID line3)" != "$main_pid" ] || fail "line3 was not restarted"
        check "update: the new image in place, line3 restarted" ;;
    arm64-build)
        grep -qx "scripts/package.sh --arch arm64.*" "$block" || fail "the arm64 build is not package.sh's"
        check "arm64 build: not run here (a build machine's); scripts/test-arm64.sh builds it" ;;
    arm64-install)
        check "arm64 install: not run (it needs an arm64 board); the amd64 install above is the same" ;;
    *) fail "the station page's block $name is not known to this test" ;;
    esac
done
[ "${seen[*]}" = "$page_blocks" ] || fail "the station page's blocks are ${seen[*]}, not $page_blocks"
rm -rf "$blocks"
check "the station page followed literally, block by block"
in_boot setpriv --reuid=65534 --regid=65534 --clear-groups flashfeeder-image inspect /srv/flashfeeder/images/demo.eraw \
    >/dev/null || fail "the station's image cannot be inspected without root"
check "the station's image inspected by a user without privileges"
entries=$(in_boot journalctl -b -q -o cat SYSLOG_IDENTIFIER=flashfeeder-cli _SYSTEMD_UNIT=flashfeeder-station@demo.service | wc -l)
notice=$(in_boot journalctl -b -q -o cat -p notice SYSLOG_IDENTIFIER=flashfeeder-cli _SYSTEMD_UNIT=flashfeeder-station@demo.service | wc -l)
[ "$entries" -le 40 ] || fail "$entries journal entries for one device"
check "a device written and confirmed: $entries journal entries, $notice at NOTICE or above"
[ "$(in_boot journalctl -b -q -o verbose FLASHFEEDER_EVENT=result | grep -c "FLASHFEEDER_RECORD_ID=")" -gt 0 ] ||
    fail "no record id field in the journal"
in_boot systemctl stop flashfeeder-station@line3.service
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
