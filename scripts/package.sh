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
# scripts/package.sh --arch arm64 [DIR [cmake options...]] builds them for an arm64 station computer
# on this amd64 machine (DIR defaults to build-package-arm64/), with the arm64 libraries beside the
# machine's own and the flags Debian builds its arm64 packages with (docs/station.md).
cross=()
default_dir=build-package
if [ "${1:-}" = --arch ]; then
    [ "${2:-}" = arm64 ] || { echo "package.sh: --arch: only arm64 is built besides the machine's own" >&2; exit 2; }
    shift 2
    scripts/install-deps.sh arm64
    export DEB_HOST_ARCH=arm64    # for dpkg-buildflags, and for dpkg-shlibdeps under cpack
    cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" -DCPACK_DEBIAN_PACKAGE_ARCHITECTURE=arm64)
    default_dir=build-package-arm64
fi
dir=${1:-$default_dir}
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
    -DFLASHFEEDER_UDEV_RULES_DIR=/usr/lib/udev/rules.d -DFLASHFEEDER_SYSTEMD_UNITS_DIR=/usr/lib/systemd/system \
    "${cross[@]}" "$@"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/*.deb
