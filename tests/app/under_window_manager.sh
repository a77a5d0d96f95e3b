#!/usr/bin/env bash
# Runs a window test program on a virtual X display managed by a real window manager, where the
# window gets a frame and is placed the way it is on a desktop:
#   under_window_manager.sh PROGRAM [ARGS...]
# Exits 77 (skipped) when there is no X server for tests or no window manager.
set -uo pipefail
command -v Xvfb >/dev/null || { echo "Xvfb is not installed: skipped"; exit 77; }
command -v openbox >/dev/null || { echo "openbox is not installed: skipped"; exit 77; }

# Xvfb picks a free display number itself and reports it, so that no other X server started
# meanwhile can be taken for ours.
number_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
xvfb=$!
wm=""
config=$(mktemp -d)
cleanup() {
    [ -n "$wm" ] && kill "$wm" 2>/dev/null
    kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$config" "$number_file"
}
trap cleanup EXIT
display=""
for _ in $(seq 600); do
    [ -s "$number_file" ] && { display=":$(head -n 1 "$number_file")"; break; }
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.05
done
[ -n "$display" ] || { echo "Xvfb did not start"; exit 1; }

export DISPLAY=$display
# A configuration of its own, so that nothing of the machine's changes the placement.
XDG_CONFIG_HOME=$config openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# The window manager is ready once it has announced itself on the root window.
command -v xprop >/dev/null || { echo "xprop is not installed: skipped"; exit 77; }
ready=""
for _ in $(seq 600); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && { ready=1; break; }
    sleep 0.05
done
[ -n "$ready" ] || { echo "the window manager did not start on $display"; exit 1; }

# No session bus here: every attempt to reach one fails at once instead of waiting on it.
export DBUS_SESSION_BUS_ADDRESS=disabled:
QT_QPA_PLATFORM=xcb "$@"
