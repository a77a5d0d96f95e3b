#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; does nothing when all are there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libgtest-dev libgmock-dev
    libcli11-dev nlohmann-json3-dev libftdi1-dev libusb-1.0-0-dev libudev-dev
    umockdev libumockdev-dev
    clang libclang-rt-14-dev
    qt6-base-dev qt6-tools-dev qt6-l10n-tools libsimpleini-dev libasound2-dev fonts-dejavu-core fonts-dejavu-extra
    dpkg-dev lintian desktop-file-utils appstream shared-mime-info xdg-utils libfile-mimeinfo-perl
    man-db
    xvfb openbox x11-utils
    libsqlite3-dev libpq-dev libssl-dev uuid-dev postgresql
    gettext locales bash-completion fish zsh libsystemd-dev debootstrap systemd-container
    libcpp-httplib-dev chromium chromium-driver python3-selenium prometheus
)

# `scripts/install-deps.sh arm64`: what building and testing for an arm64 station computer on this
# machine needs instead (cmake/aarch64-linux-gnu.cmake): the cross compiler, the emulator, and the
# arm64 builds of the libraries, installed beside the machine's own. libftdi1-dev, libpq-dev and
# libumockdev-dev are not among them: their arm64 builds would remove the machine's own, so
# scripts/arm64-dev-files.sh unpacks them into the build tree, beside their libraries named here.
arm64_packages=(
    crossbuild-essential-arm64 qemu-user-static
    libftdi1-2:arm64 libpq5:arm64 libusb-1.0-0-dev:arm64 libudev-dev:arm64 libsystemd-dev:arm64
    libsqlite3-dev:arm64 libssl-dev:arm64 uuid-dev:arm64 libcpp-httplib-dev:arm64 libmicrohttpd-dev:arm64
    libgtest-dev:arm64 libgmock-dev:arm64 libumockdev0:arm64 libglib2.0-dev:arm64
    qt6-base-dev:arm64 qt6-tools-dev:arm64 libsimpleini-dev:arm64 libasound2-dev:arm64
)
[ "${1:-}" = arm64 ] && packages=("${arm64_packages[@]}")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ "${1:-}" = arm64 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
