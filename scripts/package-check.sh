#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian, installs them with apt and runs the
# installed programs as a user would. Needs root (or sudo) for the installation.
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
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

echo "-- lintian (every tag, the pedantic ones too; explained ones are overridden in the package)"
lintian --pedantic -I --tag-display-limit 0 "$dir"/*.deb 2>&1 | grep -v "root privileges" || true
lintian --pedantic -I --fail-on error,warning,info,pedantic "$dir"/*.deb >/dev/null 2>&1

echo "-- install"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get install -y -qq --reinstall "./$dir"/flashfeeder-cli_*.deb "./$dir"/flashfeeder_*.deb >/dev/null

echo "-- installed programs"
flashfeeder-cli --version
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb flashfeeder --version    # no display needed
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb flashfeeder --help >/dev/null
flashfeeder-cli --driver=sim -q flash
flashfeeder-image inspect --builtin >/dev/null
for page in flashfeeder-cli flashfeeder-image flashfeeder; do
    text=$(man -P cat "$page" 2>/dev/null)
    grep -q "SEE ALSO" <<<"$text" || { echo "no manual page for $page"; exit 1; }
done
desktop-file-validate /usr/share/applications/org.flashfeeder.flashfeeder.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.flashfeeder.flashfeeder.metainfo.xml
probe=$(mktemp -d)
: >"$probe/probe.eraw"
type=$(xdg-mime query filetype "$probe/probe.eraw")
rm -r "$probe"
[ "$type" = application/x-flashfeeder-firmware ] || { echo "*.eraw is $type"; exit 1; }
[ -f /usr/share/doc/flashfeeder-cli/cli.md ] || { echo "no event reference"; exit 1; }
man -P cat flashfeeder-cli 2>/dev/null | grep -q "JSON EVENTS" || { echo "no events in the manual"; exit 1; }
echo "packages: built, lintian clean, installed, programs run"
