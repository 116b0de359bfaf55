#!/bin/sh
# The programs and manual pages an appliance image takes from an install of this project,
# and the Debian package made of the same install: both must hold exactly updater and
# updater-plan in /usr/sbin, runnable, and their pages (with make-package's) under
# /usr/share/man; the package must name the shared libraries they need. Each page must
# render without a warning, and every option a program's usage names must have its entry.
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

contents="./usr/sbin/updater ./usr/sbin/updater-plan ./usr/share/man/man1/make-package.1.gz\
 ./usr/share/man/man8/updater-plan.8.gz ./usr/share/man/man8/updater.8.gz "

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
files=$(cd "$work/root" && find . -type f | sort | tr '\n' ' ')
[ "$files" = "$contents" ] || { echo "installed: $files" >&2; exit 1; }
"$work/root/usr/sbin/updater" -h | grep -q '^QVX system updater$'
"$work/root/usr/sbin/updater-plan" -h >/dev/null

for page in "$work"/root/usr/share/man/man*/*.gz; do
    MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/warnings.txt"
    [ ! -s "$work/warnings.txt" ] || { echo "$(basename "$page"):" >&2; cat "$work/warnings.txt" >&2; exit 1; }
    [ -s "$work/page.txt" ] || { echo "$(basename "$page") renders empty" >&2; exit 1; }
done

# Every option of a program's usage text has an entry in its page's OPTIONS section: a
# ".B", ".BI" or ".BR" line that names it ("-x", or make-package's "--name").
options_documented() {
    page=$1
    shift
    zcat "$page" | awk '/^\.SH /{on = $0 == ".SH OPTIONS"} on' | sed 's/\\-/-/g' >"$work/options.roff"
    for option in "$@"; do
        grep -Eq "^\.(B|BI|BR) (.*[ \"])?$option( |\"|\$)" "$work/options.roff" ||
            { echo "$(basename "$page") lacks $option" >&2; exit 1; }
    done
}
man8="$work/root/usr/share/man/man8"
options_documented "$man8/updater.8.gz" $("$work/root/usr/sbin/updater" -h | grep -Eo '^ -[a-z]' | tr -d ' ')
options_documented "$man8/updater-plan.8.gz" $("$work/root/usr/sbin/updater-plan" -h | grep -Eo '^ -[a-z]' | tr -d ' ')
here=$(dirname "$0")
options_documented "$work/root/usr/share/man/man1/make-package.1.gz" \
    $("$here/../../tools/make-package" --help | grep -Eo -- '--[a-z]+' | sort -u)

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null
deb=$(ls "$work"/pkg/*.deb)
listing=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print $6}' | sort | tr '\n' ' ')
[ "$listing" = "$contents" ] || { echo "package holds: $listing" >&2; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc libicu; do
    echo "$depends" | grep -q "$lib" || { echo "Depends lacks $lib: $depends" >&2; exit 1; }
done
echo "installed and packaged: $(basename "$deb")"
