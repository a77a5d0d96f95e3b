#!/usr/bin/env bash
# Takes screenshots of the window under Xvfb into docs/: compact, and with the log opened by a
# click on its button; in Russian, in English, and in English at twice the scale. Installs what it needs, builds the window if needed.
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
# One run of the window: LANG, Qt's scale factor, then the names of the two pictures.
shoot() {
    local lang=$1 scale=$2 compact=$3 log=$4
    env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG="$lang" QT_SCALE_FACTOR="$scale" \
        xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
        scale=$1
        "$0" --driver=sim:docs/scenarios/demo.json &
        app=$!
        sleep 3
        xwd -root -silent | convert xwd:- -crop $((570 * scale))x$((170 * scale))+0+0 "$2"
        xdotool mousemove $((60 * scale)) $((145 * scale)) click 1   # the log toggle
        sleep 1
        xwd -root -silent | convert xwd:- -crop $((570 * scale))x$((345 * scale))+0+0 "$3"
        kill $app' "$work/flashfeeder" "$scale" "$compact" "$log"
}
shoot ru_RU.UTF-8 1 docs/window-compact.png docs/window-log.png
shoot en_US.UTF-8 1 docs/window-en-compact.png docs/window-en-log.png
shoot en_US.UTF-8 2 docs/window-en-compact-2x.png docs/window-en-log-2x.png
echo "wrote docs/window-compact.png, docs/window-log.png and the English docs/window-en-*.png"
