#!/bin/sh
# dpkg-shlibdeps for packages cross-built against a Debian root whose
# packages are not installed on this machine (tools/cross-test.sh's sysroot).
# cpack calls it in place of dpkg-shlibdeps (cmake/Packaging.cmake).
#
# Usage: cross-shlibdeps.sh ARCH ARCHIVES [dpkg-shlibdeps arguments...]
#   ARCH      the packages' Debian architecture (arm64)
#   ARCHIVES  the directory of the root's .deb files
#
# dpkg-shlibdeps finds a library's package through the dpkg database, which
# here knows only the machine's own architecture. It also takes libraries
# from package build trees (-S), reading their symbols or shlibs file as it
# does for a library built beside the program: so each library package the
# binaries name (ELF NEEDED) is unpacked from the root's own .deb into such a
# tree, and the dependencies come from the same symbols files as on a
# machine of that architecture.
set -eu
[ $# -ge 2 ] || { echo "usage: $0 ARCH ARCHIVES [dpkg-shlibdeps arguments...]" >&2; exit 2; }
arch=$1
archives=$2
shift 2
case "${1:-}" in
    --version | --help) exec dpkg-shlibdeps "$@" ;;
esac
fail() { echo "cross-shlibdeps: $*" >&2; exit 1; }
ls "$archives"/*.deb >/dev/null 2>&1 || fail "no .deb files in $archives"

needed=""
for arg in "$@"; do
    case "$arg" in
        -*) continue ;;
    esac
    [ -f "$arg" ] || continue
    needed="$needed $(readelf -d "$arg" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')"
done

trees=$(mktemp -d)
trap 'rm -rf "$trees"' EXIT
# Which package ships which library file: "soname deb" for every file in a
# library directory of every .deb.
for deb in "$archives"/*.deb; do
    dpkg-deb -c "$deb" | awk -v deb="$deb" '$6 ~ /^\.\/(usr\/)?lib\// { n = split($6, part, "/"); print part[n], deb }'
done >"$trees/index"

options=""
for soname in $(echo "$needed" | tr ' ' '\n' | sort -u); do
    found=$(awk -v so="$soname" '$1 == so { print $2; exit }' "$trees/index")
    [ -n "$found" ] || fail "no package in $archives ships $soname"
    tree="$trees/$(basename "$found" .deb)"
    if [ ! -d "$tree" ]; then
        dpkg-deb -R "$found" "$tree"
        options="$options -S$tree"
    fi
done

# DEB_HOST_ARCH makes dpkg-shlibdeps look in that architecture's library
# directories and use its objdump (aarch64-linux-gnu-objdump).
# shellcheck disable=SC2086
DEB_HOST_ARCH=$arch dpkg-shlibdeps $options "$@"
