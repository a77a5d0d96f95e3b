#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian, unpacks them into a staging folder and
# runs the unpacked programs and checks the unpacked files as a user of the installed packages
# would. Installs nothing into this system and needs no root: scripts/package-root-check.sh
# installs the packages with apt into a throwaway Debian root and runs the station as a service.
# scripts/package-check.sh DIR checks the packages scripts/package.sh DIR built instead.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then
    dir=$1
    ls "$dir"/flashfeeder-cli_*.deb "$dir"/flashfeeder_*.deb >/dev/null
else
    dir=build-package
    scripts/package.sh
fi
fail() { echo "FAILED: $1"; exit 1; }

echo "-- lintian (every tag, the pedantic ones too; explained ones are overridden in the package)"
lintian --pedantic -I --tag-display-limit 0 "$dir"/*.deb 2>&1 | grep -v "root privileges" || true
lintian --pedantic -I --fail-on error,warning,info,pedantic "$dir"/*.deb >/dev/null 2>&1

echo "-- unpacked"
stage=$(mktemp -d /tmp/ff-package-stage.XXXXXX)
trap 'rm -rf "$stage"' EXIT
for deb in "$dir"/flashfeeder-cli_*.deb "$dir"/flashfeeder_*.deb; do
    dpkg-deb -x "$deb" "$stage/root"
done
root=$stage/root
share=$root/usr/share
doc=$share/doc/flashfeeder-cli

echo "-- unpacked programs"
"$root/usr/bin/flashfeeder-cli" --version
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$root/usr/bin/flashfeeder" --version    # no display needed
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$root/usr/bin/flashfeeder" --help >/dev/null
"$root/usr/bin/flashfeeder-cli" --driver=sim -q flash
"$root/usr/bin/flashfeeder-image" inspect --builtin >/dev/null
# Something to try the station with, as docs/station.md uses it: the built-in image as a file,
# written into a simulated device from the installed scenario.
"$root/usr/bin/flashfeeder-image" extract --builtin -o "$stage/demo.eraw" >/dev/null
"$root/usr/bin/flashfeeder-image" inspect "$stage/demo.eraw" >/dev/null
"$root/usr/bin/flashfeeder-cli" --driver="sim:$doc/examples/loop-loader-start.json" --records off -q flash \
    "$stage/demo.eraw" --wait --timeout 10 --no-confirm >/dev/null

for page in flashfeeder-cli flashfeeder-image flashfeeder; do
    text=$(man -l -P cat "$share/man/man1/$page.1.gz" 2>/dev/null)
    grep -q "SEE ALSO" <<<"$text" || fail "no manual page for $page"
done
man -l -P cat "$share/man/man1/flashfeeder-cli.1.gz" 2>/dev/null | grep -q "JSON EVENTS" || fail "no events in the manual"
desktop-file-validate "$share/applications/org.flashfeeder.flashfeeder.desktop"
appstreamcli validate --no-net "$share/metainfo/org.flashfeeder.flashfeeder.metainfo.xml"
# The file type, from the unpacked type definition as the installed one would give it.
update-mime-database "$share/mime" 2>/dev/null || fail "update-mime-database $share/mime"
probe=$stage/probe.eraw
: >"$probe"
type=$(XDG_DATA_DIRS="$share:/usr/share" XDG_DATA_HOME="$stage/none" xdg-mime query filetype "$probe")
[ "$type" = application/x-flashfeeder-firmware ] || fail "*.eraw is $type"
for file in cli.md station.md records.md examples/station-example.conf examples/simulated-device.md \
    examples/demo.json; do
    [ -f "$doc/$file" ] || fail "no $doc/$file"
done
for schema in events status scenario station-settings; do
    python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$share/flashfeeder/schemas/$schema.schema.json" ||
        fail "no $schema schema"
done
echo "packages: built, lintian clean, unpacked, programs run"
