#!/usr/bin/env bash
# Unpacks the arm64 development files that Debian cannot install beside the machine's own:
# scripts/arm64-dev-files.sh DIR. libftdi1-dev, libpq-dev and libumockdev-dev are not built to be
# installed for two architectures at once (the first two hold a program in /usr/bin), so
# installing their :arm64 builds would remove the amd64 ones. Their arm64 packages, of the version
# of the arm64 libraries installed (scripts/install-deps.sh arm64), are unpacked into DIR instead;
# their pkg-config files and library links are pointed at DIR and at the installed libraries.
# Does nothing when DIR already holds those versions. cmake/aarch64-linux-gnu.cmake runs it.
set -euo pipefail
dir=$(realpath -m "$1")
triplet=aarch64-linux-gnu
# Each development package with the arm64 library whose version it must match.
declare -A library_of=([libftdi1-dev]=libftdi1-2 [libpq-dev]=libpq5 [libumockdev-dev]=libumockdev0 [umockdev]=libumockdev0)

wanted=""
for dev in "${!library_of[@]}"; do
    version=$(dpkg-query -W -f='${Version}' "${library_of[$dev]}:arm64" 2>/dev/null) ||
        { echo "arm64-dev-files: ${library_of[$dev]}:arm64 is not installed (scripts/install-deps.sh arm64)" >&2; exit 1; }
    wanted="$wanted $dev=$version"
done
[ "$(cat "$dir/versions" 2>/dev/null)" = "$wanted" ] && exit 0

rm -rf "$dir"
mkdir -p "$dir/debs"
(cd "$dir/debs" && for item in $wanted; do
    apt-get download -qq -o APT::Sandbox::User="$(id -un)" "${item%%=*}:arm64=${item#*=}"
done)
for deb in "$dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$dir"
done
# The pkg-config files name the folders the packages install into: here, DIR.
sed -i -E "s#^(prefix|libdir|includedir)=/usr#\\1=$dir/usr#" "$dir/usr/lib/$triplet"/pkgconfig/*.pc
# The unversioned links the linker follows point at libraries that only the installed arm64
# packages hold.
for link in "$dir/usr/lib/$triplet"/*.so; do
    target=$(readlink "$link")
    [ -e "$dir/usr/lib/$triplet/$target" ] && continue
    [ -e "/usr/lib/$triplet/$target" ] || { echo "arm64-dev-files: no /usr/lib/$triplet/$target" >&2; exit 1; }
    ln -sfn "/usr/lib/$triplet/$target" "$link"
done
echo "$wanted" >"$dir/versions"
