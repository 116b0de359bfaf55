#!/bin/sh
# The programs an appliance image takes from an install of this project, and the Debian
# package made of the same install: both must hold exactly updater and updater-plan in
# /usr/sbin, runnable, and the package must name the shared libraries they need.
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
files=$(cd "$work/root" && find . -type f | sort | tr '\n' ' ')
[ "$files" = "./usr/sbin/updater ./usr/sbin/updater-plan " ] || { echo "installed: $files" >&2; exit 1; }
"$work/root/usr/sbin/updater" -h | grep -q '^QVX system updater$'
"$work/root/usr/sbin/updater-plan" -h >/dev/null

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null
deb=$(ls "$work"/pkg/*.deb)
listing=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print $6}' | sort | tr '\n' ' ')
[ "$listing" = "./usr/sbin/updater ./usr/sbin/updater-plan " ] || { echo "package holds: $listing" >&2; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc libicu; do
    echo "$depends" | grep -q "$lib" || { echo "Depends lacks $lib: $depends" >&2; exit 1; }
done
echo "installed and packaged: $(basename "$deb")"
