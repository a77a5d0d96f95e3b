#!/usr/bin/env bash
# Installs the Debian packages a job needs; does nothing when all are there.
#   scripts/install-deps.sh [SET...]
#   demo   builds the two command-line programs (scripts/demo.sh): a compiler, CMake, Ninja and
#          the libraries they are built from, nothing else
#   test   builds everything and runs every test (scripts/test.sh); the default
#   arm64  builds and tests for an arm64 station computer on this amd64 machine (scripts/package.sh
#          --arch arm64, scripts/test-arm64.sh)
# scripts/install-deps.sh --print [SET...] prints the packages of the sets, one a line.
# Nothing installed here is left running or enabled: Debian's start of a new package's services
# is refused while it installs (policy-rc.d), and the services, sockets and timers of the
# packages it installed are disabled afterwards. The tests run the servers they need (PostgreSQL)
# from their programs, in folders of their own; of Prometheus they use promtool alone.
set -euo pipefail

# Building the command-line programs, flashfeeder-cli and flashfeeder-image.
build_cli=(
    g++ cmake ninja-build pkg-config gettext
    libcli11-dev nlohmann-json3-dev libftdi1-dev libusb-1.0-0-dev libudev-dev libsystemd-dev
    libsqlite3-dev libpq-dev libssl-dev uuid-dev
    libmicrohttpd-dev
)
# Building the window and the tests, and running them all.
test_only=(
    build-essential
    libgtest-dev libgmock-dev
    umockdev libumockdev-dev
    clang libclang-rt-14-dev
    qt6-base-dev qt6-tools-dev qt6-l10n-tools qt6-translations-l10n libsimpleini-dev libasound2-dev fonts-dejavu-core fonts-dejavu-extra
    dpkg-dev lintian desktop-file-utils appstream shared-mime-info xdg-utils libfile-mimeinfo-perl
    man-db
    xvfb openbox x11-utils
    postgresql
    locales bash-completion fish zsh debootstrap systemd-container
    chromium chromium-driver python3-selenium prometheus python3-jsonschema
)

# Building for arm64 (cmake/aarch64-linux-gnu.cmake) and running it here: the cross compiler, the
# emulator, and the arm64 builds of the libraries, installed beside the machine's own. libftdi1-dev, libpq-dev and
# libumockdev-dev are not among them: their arm64 builds would remove the machine's own, so
# scripts/arm64-dev-files.sh unpacks them into the build tree, beside their libraries named here.
arm64_packages=(
    crossbuild-essential-arm64 qemu-user-static
    libftdi1-2:arm64 libpq5:arm64 libusb-1.0-0-dev:arm64 libudev-dev:arm64 libsystemd-dev:arm64
    libsqlite3-dev:arm64 libssl-dev:arm64 uuid-dev:arm64 libmicrohttpd-dev:arm64
    libgtest-dev:arm64 libgmock-dev:arm64 libumockdev0:arm64 libglib2.0-dev:arm64
    qt6-base-dev:arm64 qt6-tools-dev:arm64 libsimpleini-dev:arm64 libasound2-dev:arm64
)

print=""
if [ "${1:-}" = --print ]; then
    print=1
    shift
fi
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(test)
packages=()
for set in "${sets[@]}"; do
    case $set in
        demo) packages+=("${build_cli[@]}") ;;
        test) packages+=("${build_cli[@]}" "${test_only[@]}") ;;
        arm64) packages+=("${arm64_packages[@]}") ;;
        *) echo "install-deps.sh: no set \"$set\" (demo, test or arm64)" >&2; exit 2 ;;
    esac
done

if [ -n "$print" ]; then
    printf '%s\n' "${packages[@]}" | sort -u
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing (${sets[*]}): ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
installed_before=$(mktemp)
dpkg-query -W -f='${Package}\n' | sort >"$installed_before"
policy=/usr/sbin/policy-rc.d
own_policy=""
finish() {
    if [ -n "$own_policy" ]; then $sudo rm -f "$policy"; fi
    rm -f "$installed_before"
}
trap finish EXIT
if [ ! -e "$policy" ]; then
    # 101: "action forbidden", which invoke-rc.d and deb-systemd-invoke answer by not starting.
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    own_policy=1
fi
if [[ " ${sets[*]} " == *" arm64 "* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

# The units of the packages installed now that their installation enabled: disabled, so that no
# boot starts them, and stopped where a running systemd was asked to start one anyway. Units that
# were there before, and those of the init system itself (installed here only into a bare root),
# are left as they are.
init_system=" systemd systemd-sysv udev dbus dbus-system-bus-common dbus-daemon "
units=()
while read -r package; do
    [[ $init_system == *" $package "* ]] && continue
    while read -r path; do
        units+=("$(basename "$path")")
    done < <(dpkg-query -L "$package" 2>/dev/null |
        grep -E '^(/usr)?/lib/systemd/system/[^/@]+\.(service|socket|timer)$' || true)
done < <(dpkg-query -W -f='${Package}\n' | sort | comm -13 "$installed_before" -)
for unit in "${units[@]}"; do
    if [ "$(systemctl is-enabled "$unit" 2>/dev/null)" = enabled ]; then
        $sudo systemctl disable --quiet "$unit" 2>/dev/null || true
        echo "  disabled $unit"
    fi
    if [ -d /run/systemd/system ] && systemctl is-active --quiet "$unit" 2>/dev/null; then
        $sudo systemctl stop "$unit"
        echo "  stopped $unit"
    fi
done
