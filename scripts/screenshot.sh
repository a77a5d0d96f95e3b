#!/usr/bin/env bash
# Takes screenshots of the window under Xvfb into docs/: compact, and with the log opened by a
# click on its button. Installs what it needs, builds the window if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
missing=()
for p in xvfb xauth x11-apps xdotool imagemagick; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
TARGETS=flashfeeder scripts/build.sh build
export FLASHFEEDER_SILENT=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp build/flashfeeder "$work/"
export XDG_CONFIG_HOME="$work/config"  # the settings of this run stay in the scratch folder
xvfb-run -a -s "-screen 0 800x600x24" bash -c '
    "$0" --driver=sim:docs/scenarios/demo.json &
    app=$!
    sleep 3
    xwd -root -silent | convert xwd:- -crop 570x170+0+0 docs/window-compact.png
    xdotool mousemove 60 145 click 1   # the log toggle
    sleep 1
    xwd -root -silent | convert xwd:- -crop 570x345+0+0 docs/window-log.png
    kill $app' "$work/flashfeeder"
echo "wrote docs/window-compact.png and docs/window-log.png"
