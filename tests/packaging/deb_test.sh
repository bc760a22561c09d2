#!/bin/sh
# Builds the Debian packages from the build directory with cpack (no prior
# install), unpacks them with dpkg -x and checks contents, control fields,
# the systemd user unit, stripping and the debug symbol packages, the
# copyright and changelog files, and that lintian finds no error.
# ARCH: the Debian architecture the packages are for (a cross build's
# packages are for the target's): the Architecture fields, the file names,
# the multiarch library directory and the code in every binary must agree.
set -eu
build=$1
src=$2
version=$3
arch=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp/out" --config "$build/CPackConfig.cmake") >"$tmp/cpack.log" 2>&1 \
    || { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }

svc_deb=$(ls "$tmp"/out/vaultline_*.deb 2>/dev/null || true)
skf_deb=$(ls "$tmp"/out/vaultline-softskf_*.deb 2>/dev/null || true)
svc_dbg=$(ls "$tmp"/out/vaultline-dbgsym_*.ddeb 2>/dev/null || true)
skf_dbg=$(ls "$tmp"/out/vaultline-softskf-dbgsym_*.ddeb 2>/dev/null || true)
[ -f "$svc_deb" ] || { ls "$tmp/out" >&2; fail "no vaultline package"; }
[ -f "$skf_deb" ] || { ls "$tmp/out" >&2; fail "no vaultline-softskf package"; }
[ -f "$svc_dbg" ] || { ls "$tmp/out" >&2; fail "no vaultline-dbgsym package"; }
[ -f "$skf_dbg" ] || { ls "$tmp/out" >&2; fail "no vaultline-softskf-dbgsym package"; }
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH)
# What readelf calls each architecture's code.
case "$arch" in
    amd64) machine="Advanced Micro Devices X86-64" ;;
    arm64) machine="AArch64" ;;
    *) fail "no ELF machine known for $arch" ;;
esac
skf_lib=usr/lib/$multiarch/vaultline/libsoftskf.so

field() { dpkg-deb -f "$1" "$2"; }
# Control fields of the four packages.
for row in "$svc_deb vaultline" "$skf_deb vaultline-softskf" \
    "$svc_dbg vaultline-dbgsym" "$skf_dbg vaultline-softskf-dbgsym"; do
    set -- $row
    [ "$(field "$1" Package)" = "$2" ] || fail "$1: Package is '$(field "$1" Package)'"
    [ "$(field "$1" Version)" = "$version" ] || fail "$1: Version is '$(field "$1" Version)', want $version"
    [ "$(field "$1" Architecture)" = "$arch" ] || fail "$1: Architecture is '$(field "$1" Architecture)', want $arch"
    case "$(basename "$1")" in
        "$2_${version}_$arch".deb | "$2_${version}_$arch".ddeb) ;;
        *) fail "$1: not named $2_${version}_$arch" ;;
    esac
    dpkg-deb -I "$1" >/dev/null || fail "$1: dpkg-deb -I failed"
done
depends=$(field "$svc_deb" Depends)
# From dpkg-shlibdeps, and the helper the maintainer scripts call.
for dep in libssl3 libjsoncpp25 libstdc++6 init-system-helpers; do
    echo "$depends" | grep -q "\b$dep\b" || fail "vaultline Depends lacks $dep: $depends"
done
for row in "$svc_dbg vaultline" "$skf_dbg vaultline-softskf"; do
    set -- $row
    [ "$(field "$1" Depends)" = "$2 (= $version)" ] || fail "$1: Depends is '$(field "$1" Depends)'"
done
# The software token library lies outside the linker's path: no ldconfig,
# so no maintainer scripts (booted.sh runs the service package's).
dpkg-deb -e "$skf_deb" "$tmp/skf-control"
[ -z "$(ls "$tmp/skf-control" | grep -v -x -e control -e md5sums)" ] \
    || fail "vaultline-softskf has maintainer scripts: $(ls "$tmp/skf-control")"

svc="$tmp/svc"
skf="$tmp/skf"
dpkg -x "$svc_deb" "$svc"
dpkg -x "$skf_deb" "$skf"

# The service package.
[ -x "$svc/usr/bin/vaultlineservice" ] || fail "usr/bin/vaultlineservice missing or not executable"
unit=""
for u in "$svc/lib/systemd/user/vaultline.service" "$svc/usr/lib/systemd/user/vaultline.service"; do
    [ -f "$u" ] && unit=$u
done
[ -n "$unit" ] || fail "systemd user unit missing"
cmp -s "$svc/usr/share/vaultline/vaultline-root.pem" "$src/certs/vaultline-root.pem" \
    || fail "share/vaultline/vaultline-root.pem differs from certs/vaultline-root.pem"
[ -x "$svc/usr/share/vaultline/trust-root.sh" ] || fail "trust script missing or not executable"
# Nothing under /opt: dpkg would own /opt itself and remove it with the
# package. The postinst makes the token library directory (booted.sh sees it).
[ ! -e "$svc/opt" ] || fail "the package ships $(cd "$svc" && find opt)"
for f in "$svc/usr/bin/softskf" "$svc/$skf_lib"; do
    [ ! -e "$f" ] || fail "service package carries developer file ${f#$svc}"
done
grep -qx "ExecStart=/usr/bin/vaultlineservice" "$unit" || fail "unit ExecStart is not /usr/bin/vaultlineservice"
grep -qx "WantedBy=default.target" "$unit" || fail "unit is not wanted by default.target"

# systemd-analyze checks that ExecStart exists, so verify a copy of the unit
# that starts the extracted binary instead of /usr/bin/vaultlineservice.
# A --user manager needs a runtime directory, which a CI root shell lacks.
# Any warning naming the unit (an option it ignores) fails the test too.
mkdir -p "$tmp/unit" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export XDG_RUNTIME_DIR="$tmp/runtime"
sed "s|^ExecStart=/usr/bin/vaultlineservice|ExecStart=$svc/usr/bin/vaultlineservice|" "$unit" \
    >"$tmp/unit/vaultline.service"
if ! systemd-analyze verify --user "$tmp/unit/vaultline.service" >"$tmp/verify.log" 2>&1 \
    || grep -q "vaultline.service" "$tmp/verify.log"; then
    cat "$tmp/verify.log" >&2
    fail "systemd-analyze verify rejects the unit"
fi

# The developer package: library and tool, not the service.
[ -f "$skf/$skf_lib" ] || fail "$skf_lib missing"
[ -x "$skf/usr/bin/softskf" ] || fail "usr/bin/softskf missing or not executable"
[ ! -e "$skf/usr/bin/vaultlineservice" ] || fail "softskf package carries the service"
[ -z "$(find "$skf" -name '*.service' -o -name '*.pem')" ] || fail "softskf package carries service files"

# Stripped binaries; the debug package of each carries their debug
# information under their build-id.
svc_dbgx="$tmp/svc-dbg"
skf_dbgx="$tmp/skf-dbg"
dpkg -x "$svc_dbg" "$svc_dbgx"
dpkg -x "$skf_dbg" "$skf_dbgx"
build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: *//p'; }
for row in "$svc usr/bin/vaultlineservice $svc_dbgx" "$skf usr/bin/softskf $skf_dbgx" "$skf $skf_lib $skf_dbgx"; do
    set -- $row
    bin="$1/$2"
    readelf -S "$bin" 2>/dev/null | grep -q '\.debug_info' && fail "$2 is not stripped"
    readelf -S "$bin" 2>/dev/null | grep -q '\.symtab' && fail "$2 still has its symbol table"
    [ "$(readelf -h "$bin" | sed -n 's/^ *Machine: *//p')" = "$machine" ] || fail "$2 is not $arch code"
    id=$(build_id "$bin")
    [ -n "$id" ] || fail "$2 has no build-id"
    dbg="$3/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug"
    [ -f "$dbg" ] || fail "no debug file for $2 (build-id $id) in its dbgsym package"
    [ "$(build_id "$dbg")" = "$id" ] || fail "$dbg has another build-id"
    readelf -S "$dbg" 2>/dev/null | grep -q '\.debug_info' || fail "$dbg has no .debug_info"
done
[ -z "$(find "$svc_dbgx" "$skf_dbgx" -type f -perm /111)" ] || fail "executable files in a dbgsym package"

# md5sums name every shipped file by its path in the package, with its sum.
for row in "$svc_deb $svc" "$skf_deb $skf" "$svc_dbg $svc_dbgx" "$skf_dbg $skf_dbgx"; do
    set -- $row
    dpkg-deb -e "$1" "$tmp/control-check"
    (cd "$2" && md5sum --quiet -c "$tmp/control-check/md5sums") >&2 || fail "$1: md5sums do not match its files"
    [ "$(wc -l <"$tmp/control-check/md5sums")" -eq "$(cd "$2" && find . -type f | wc -l)" ] \
        || fail "$1: md5sums does not list every file"
    rm -rf "$tmp/control-check"
done

# Copyright (machine-readable) and changelog (native: changelog.gz) in each
# package, the changelog's latest entry for this version. (The debug
# packages link to their package's documentation; lintian checks that.)
for row in "$svc vaultline" "$skf vaultline-softskf"; do
    set -- $row
    doc="$1/usr/share/doc/$2"
    head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
        || fail "$2: copyright is missing or not machine-readable"
    gzip -dc "$doc/changelog.gz" >"$tmp/changelog" || fail "$2: changelog.gz missing or damaged"
    [ "$(dpkg-parsechangelog -l "$tmp/changelog" -S Version)" = "$version" ] \
        || fail "$2: the changelog's latest entry is not version $version"
done

# Lintian: no error in any of the four (warnings and notes are printed).
command -v lintian >/dev/null || fail "lintian is not installed"
rc=0
lintian --allow-root --fail-on error "$svc_deb" "$skf_deb" "$svc_dbg" "$skf_dbg" >"$tmp/lintian.log" 2>&1 || rc=$?
cat "$tmp/lintian.log"
[ "$rc" -eq 0 ] || fail "lintian reports errors or failed (exit $rc)"
echo "packages: ok"
