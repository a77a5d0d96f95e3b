#!/usr/bin/env bash
# Builds the Debian packages flashfeeder-cli and flashfeeder: scripts/package.sh [DIR [cmake options...]]
# (DIR defaults to build-package/; the options are added to those below, and win over them).
# The programs are compiled with the flags Debian builds its own packages with (all hardening
# on), less the debug information: the packages carry stripped programs, and the same code
# compiles in about three quarters of the processor time without it (GCC's -g does not change
# the code made). The tests build their normal tree through here, with the tests and line
# tables added, so that they test the very code the packages carry.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
[ $# -gt 0 ] && shift
scripts/install-deps.sh
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_CXXFLAGS_MAINT_STRIP=-g
# C++ flags only: the project has no C sources, and CMake warns of a C option it never uses. The
# udev and systemd folders are named, as a tree first configured for /usr/local keeps /etc.
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DFLASHFEEDER_TESTS=OFF -DFLASHFEEDER_BENCH=OFF -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
    -DFLASHFEEDER_UDEV_RULES_DIR=/usr/lib/udev/rules.d -DFLASHFEEDER_SYSTEMD_UNITS_DIR=/usr/lib/systemd/system "$@"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/*.deb
