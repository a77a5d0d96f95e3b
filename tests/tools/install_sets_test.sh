#!/usr/bin/env bash
# What the demo's install set would have apt install on a system with nothing installed: no
# browser, database or monitoring server, no second compiler and none of the test tools. Asks apt
# to simulate the installation against an empty package status, which reads this system's
# package lists and changes nothing. Skipped (77) where there are no package lists.
set -euo pipefail
scripts=$(dirname "$0")/../../scripts
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/status"
mapfile -t demo < <("$scripts/install-deps.sh" --print demo)
simulate() {
    apt-get -s -o Dir::State::status="$work/status" -o Debug::NoLocking=1 install --no-install-recommends "$@" 2>&1
}
if ! simulate "${demo[@]}" >"$work/demo.txt"; then
    if grep -q "Unable to locate package" "$work/demo.txt"; then
        echo "skipped: apt's package lists do not know the demo's packages (run apt-get update)"
        exit 77
    fi
    cat "$work/demo.txt"
    exit 1
fi
awk '$1 == "Inst" {print $2}' "$work/demo.txt" | sort >"$work/demo.list"
echo "the demo would install $(wc -l <"$work/demo.list") packages on an empty system"
unwanted=$(grep -xE 'chromium|chromium-driver|prometheus|postgresql(-[0-9]+)?|clang(-[0-9]+)?|lintian|debootstrap|systemd-container|fish|zsh|xvfb|qt6-base-dev|libqt6core6|libgtest-dev' \
    "$work/demo.list" || true)
[ -z "$unwanted" ] || { echo "FAILED: the demo would install: $unwanted"; exit 1; }
if "$scripts/install-deps.sh" --print nonsense 2>/dev/null; then echo "FAILED: an unknown set was taken"; exit 1; fi
echo "install sets: the demo's holds none of the test tools or servers"
