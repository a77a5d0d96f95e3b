#!/usr/bin/env bash
# The arm64 stage of scripts/test.sh, for a station computer with a 64-bit ARM processor: the
# packages built for arm64 on this amd64 machine, the tests built with them and run under
# user-mode emulation (qemu-aarch64-static, as cmake/aarch64-linux-gnu.cmake sets it up), and the
# packages' programs run there as a station would run them.
#
# The tree is built through scripts/package.sh --arch arm64, as the normal tree is, so that the
# tests test the very code the arm64 packages carry. The cases labelled `unit` and `subprocess`
# run, but for those labelled `timing` (tests/CMakeLists.txt says why). The emulator cannot time a
# write as an arm64 processor would: docs/hardware.md estimates that from the amd64 figures.
# Installs what it needs (scripts/install-deps.sh arm64); the packages it builds are unpacked into
# a folder of their own to be run, never installed. On 2 cores the stage took 5 to 6 minutes,
# its tests 1.5 of them.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-arm64
jobs=$(nproc)
# Under the emulator the cases compute rather than wait: one at a time on each core, so that
# none is starved into missing a time of its own.
test_jobs=$jobs

echo "== arm64: packages and tests built for arm64, run under emulation"
scripts/package.sh --arch arm64 "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHFEEDER_TESTS=ON \
    -DFLASHFEEDER_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" -L 'unit|subprocess' -LE timing
echo "-- left out under emulation (label timing):"
ctest --test-dir "$dir" -N -L 'unit|subprocess' -L timing | grep -E 'Test +#|Total Tests'

echo "-- lintian"
lintian --pedantic -I --fail-on error,warning,info,pedantic "$dir"/*_arm64.deb 2>&1 | grep -v "root privileges" || true
lintian --pedantic -I --fail-on error,warning,info,pedantic "$dir"/*_arm64.deb >/dev/null 2>&1

echo "-- the packages' programs, under emulation with the arm64 libraries installed"
root=$(mktemp -d /tmp/ff-arm64-root.XXXXXX)
trap 'rm -rf "$root"' EXIT
for deb in "$dir"/flashfeeder-cli_*_arm64.deb "$dir"/flashfeeder_*_arm64.deb; do
    dpkg-deb -x "$deb" "$root"
done
for program in flashfeeder-cli flashfeeder-image flashfeeder; do
    readelf -h "$root/usr/bin/$program" | grep -q 'Machine: *AArch64' || { echo "$program is not an arm64 program"; exit 1; }
done
arm64() { qemu-aarch64-static -L / "$@"; }
arm64 "$root/usr/bin/flashfeeder-cli" --version
arm64 "$root/usr/bin/flashfeeder-cli" --driver=sim -q flash
arm64 "$root/usr/bin/flashfeeder-image" inspect --builtin >/dev/null
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb qemu-aarch64-static -L / "$root/usr/bin/flashfeeder" --version
echo "arm64: packages built, lintian clean, programs run under emulation"
