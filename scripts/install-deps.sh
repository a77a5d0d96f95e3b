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
    libmicrohttpd-dev chromium chromium-driver python3-selenium prometheus
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
