#!/bin/sh
# The Debian packages on a booted Debian 12: builds them with cpack, makes a
# bookworm root with mmdebstrap, boots it with systemd-nspawn (no network),
# installs the packages with apt, has an ordinary user with lingering enable
# and start the user unit and make the demo token, runs a page session over
# HTTPS against the packaged service, checks the service's lines in the
# user's journal, purges the packages and checks that only user data is left.
#
# Usage: booted.sh BUILD_DIR SOURCE_DIR
# Needs root. Exit 77 (skipped) when not root or when this machine cannot
# boot a container. The bare base root is cached as a tarball in
# $VAULTLINE_TEST_CACHE (default /var/cache/vaultline-tests), keyed by what
# it contains; without the cache it is made afresh (needs the Debian mirror
# named in /etc/apt/sources.list*, or VAULTLINE_DEBIAN_MIRROR).
set -eu
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: booting a container with systemd-nspawn needs root"
    exit 77
fi
for tool in cpack mmdebstrap systemd-nspawn nsenter node openssl dpkg-deb dpkg-architecture readelf; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
# The packaged software token library, by its installed path.
skflib=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/vaultline/libsoftskf.so

started=$(date +%s)
step() { echo "[$(($(date +%s) - started))s] $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d /var/tmp/vaultline-booted.XXXXXX)
root="$tmp/root"
nspawn_pid=""
cleanup() {
    status=$?
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        # systemd-nspawn shuts the container down cleanly on SIGTERM.
        kill "$nspawn_pid" 2>/dev/null || true
        i=0
        while kill -0 "$nspawn_pid" 2>/dev/null && [ $i -lt 60 ]; do sleep 0.5; i=$((i + 1)); done
        kill -9 "$nspawn_pid" 2>/dev/null || true
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -f "$tmp/boot.log" ]; then
        echo "--- container console (last lines)" >&2
        tail -n 30 "$tmp/boot.log" >&2
    fi
    rm -rf --one-file-system "$tmp"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# --- The packages ---------------------------------------------------------
step "building the packages"
(cd "$build" && cpack -G DEB -B "$tmp/debs" --config "$build/CPackConfig.cmake") >"$tmp/cpack.log" 2>&1 \
    || { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
svc_deb=$(ls "$tmp"/debs/vaultline_*.deb)
skf_deb=$(ls "$tmp"/debs/vaultline-softskf_*.deb)
ddebs=$(ls "$tmp"/debs/*.ddeb)

# --- The base root --------------------------------------------------------
# What the packages depend on (from their own Depends), plus the init system,
# the system bus and logind's PAM module, which starts a lingering user's
# manager. Alternatives and version bounds are left to apt.
deps=$(for d in "$svc_deb" "$skf_deb"; do dpkg-deb -f "$d" Depends; done \
    | tr ',' '\n' | sed 's/[|(].*//; s/ //g' | grep -v '^$')
include=$(printf '%s\n' $deps systemd systemd-sysv dbus libpam-systemd | sort -u | tr '\n' ',' | sed 's/,$//')
. "$src/tools/debian-mirrors.sh"
cache=${VAULTLINE_TEST_CACHE:-/var/cache/vaultline-tests}
key=$( (echo "bookworm apt $include"; cat $mirrors 2>/dev/null || echo "$mirrors") | sha256sum | cut -c1-16)
base="$cache/bookworm-$key.tar"
if [ -f "$base" ]; then
    step "base root from the cache: $base"
else
    step "making the base root with mmdebstrap (include: $include)"
    # shellcheck disable=SC2086
    mmdebstrap --quiet --variant=apt --include="$include" bookworm "$tmp/base.tar" $mirrors </dev/null \
        >"$tmp/mmdebstrap.log" 2>&1 || { cat "$tmp/mmdebstrap.log" >&2; fail "mmdebstrap failed"; }
    base="$tmp/base.tar"
    if mkdir -p "$cache" 2>/dev/null && cp "$base" "$cache/.bookworm-$key.tar.$$" 2>/dev/null; then
        mv "$cache/.bookworm-$key.tar.$$" "$cache/bookworm-$key.tar"
    else
        rm -f "$cache/.bookworm-$key.tar.$$"
        echo "note: could not cache the base root in $cache"
    fi
fi
mkdir "$root"
tar -C "$root" -xf "$base"
cp "$svc_deb" "$skf_deb" $ddebs "$root/var/tmp/"

# --- Boot -----------------------------------------------------------------
step "booting the container"
machine="vaultline-test-$$"
systemd-nspawn -D "$root" -M "$machine" -b --private-network --register=no --keep-unit \
    --console=read-only </dev/null >"$tmp/boot.log" 2>&1 &
nspawn_pid=$!
init=""
i=0
while [ -z "$init" ] && [ $i -lt 60 ] && kill -0 "$nspawn_pid" 2>/dev/null; do
    sleep 0.5
    i=$((i + 1))
    for p in $(pgrep -P "$nspawn_pid" 2>/dev/null || true); do
        [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] && init=$p
    done
done
# Where no container boots (no root-capable namespaces, no cgroups, ...) the
# test is skipped, except in CI, whose machines can and must run it.
cannot_boot() {
    if [ -n "${CI:-}" ]; then
        fail "the container did not boot: $* (CI is set, so this is no reason to skip)"
    fi
    echo "SKIP: this machine cannot boot a container: $*"
    tail -n 20 "$tmp/boot.log"
    exit 77
}
[ -n "$init" ] || cannot_boot "no init in the container after 30 s"
# Commands in the container: all its namespaces, a clean environment.
c() {
    nsenter --target "$init" --mount --uts --ipc --net --pid --cgroup --root --wd=/ \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
state=$(c timeout 90 systemctl is-system-running --wait 2>/dev/null || true)
case "$state" in
running) ;;
degraded) echo "note: container is degraded:"; c systemctl --failed --no-legend --plain || true ;;
*) cannot_boot "the container's systemd did not come up (state '$state')" ;;
esac

# The root as it is before the packages: every path with its type, less
# the places that change by themselves (logs, state, apt and dpkg records)
# and the user's home.
user=vaultuser
snapshot() {
    (cd "$root" && find . \( -path ./proc -o -path ./sys -o -path ./run -o -path ./tmp -o -path ./dev \
        -o -path ./var/log -o -path ./var/cache/apt -o -path ./var/lib/apt -o -path ./var/lib/dpkg \
        -o -path ./var/lib/systemd -o -path "./home/$user" \) -prune -o -printf '%y %p\n') | LC_ALL=C sort
}

# --- Install --------------------------------------------------------------
step "creating the user, installing the packages"
c useradd --create-home --shell /bin/sh "$user"
uid=$(c id -u "$user")
snapshot >"$tmp/before.lst"
c sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -q /var/tmp/$(basename "$svc_deb") /var/tmp/$(basename "$skf_deb")" \
    >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log" >&2; fail "apt-get install failed"; }
for d in $ddebs; do
    c dpkg -i "/var/tmp/$(basename "$d")" >>"$tmp/apt.log" 2>&1 \
        || { cat "$tmp/apt.log" >&2; fail "dpkg -i $(basename "$d") failed"; }
done
pkgs="vaultline vaultline-softskf vaultline-dbgsym vaultline-softskf-dbgsym"
[ "$(c stat -c '%a %U:%G' /opt/vaultlineservice.kq)" = "755 root:root" ] \
    || fail "/opt/vaultlineservice.kq is not a root-owned 0755 directory after installation"
# Every shipped file is there with the content the package's md5sums name.
# shellcheck disable=SC2086
verify=$(c dpkg --verify $pkgs 2>&1) || true
[ -z "$verify" ] || fail "dpkg --verify: $verify"
# The debug files are found by the shipped binaries' build-ids.
for f in "$root/usr/bin/vaultlineservice" "$root/usr/bin/softskf" "$root$skflib"; do
    id=$(readelf -n "$f" 2>/dev/null | sed -n 's/.*Build ID: *//p')
    [ -f "$root/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug" ] \
        || fail "no installed debug file for ${f#$root} (build-id $id)"
done

# --- The user's service ---------------------------------------------------
step "enabling lingering and the user unit for $user"
c loginctl enable-linger "$user"
i=0
while ! c test -S "/run/user/$uid/systemd/private" && [ $i -lt 60 ]; do sleep 0.5; i=$((i + 1)); done
c test -S "/run/user/$uid/systemd/private" || fail "the user manager of $user did not start"
as_user() {
    c runuser -u "$user" -- env HOME="/home/$user" XDG_RUNTIME_DIR="/run/user/$uid" \
        DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus" "$@"
}
as_user systemctl --user enable --now vaultline >"$tmp/enable.log" 2>&1 \
    || { cat "$tmp/enable.log" >&2; fail "systemctl --user enable --now vaultline failed"; }
as_user softskf demo >"$tmp/demo.log" 2>&1 || { cat "$tmp/demo.log" >&2; fail "softskf demo failed"; }
as_user mkdir -p "/home/$user/ca"
as_user softskf export-ca "/home/$user/ca" >/dev/null
# The service's lines as the user reads them from their own journal.
journal() { as_user journalctl --user --quiet --no-pager -o cat -u vaultline.service; }
i=0
while ! journal | grep -q "^vaultline: listening on 127.0.0.1:5426 " && [ $i -lt 40 ]; do sleep 0.5; i=$((i + 1)); done
journal | grep -q "^vaultline: listening on 127.0.0.1:5426 " || {
    as_user systemctl --user status vaultline --no-pager >&2 || true
    journal >&2 || true
    fail "the packaged service did not start listening on 127.0.0.1:5426"
}
svc_pid=$(as_user systemctl --user show -p MainPID --value vaultline)
[ "$(c stat -c %U "/proc/$svc_pid")" = "$user" ] || fail "the service does not run as $user"

# --- A page's session -----------------------------------------------------
step "page session over HTTPS in the container's network"
mkdir "$tmp/work"
nsenter --net="/proc/$init/ns/net" node "$here/booted-session.mjs" \
    "$root/usr/share/vaultline/vaultline-root.pem" "$skflib" \
    "$root/home/$user/ca" "$tmp/work" || fail "page session failed"
# The result lines reach the user's journal as they are written (standard
# output buffered by the line, not by the block), while the service runs.
# open, list, and per signature select and sign: six commands.
i=0
while [ "$(journal | grep -c '^result: ')" -lt 6 ] && [ $i -lt 10 ]; do sleep 0.5; i=$((i + 1)); done
journal | grep '^result: ' || true
[ "$(journal | grep -c '^result: ')" -ge 6 ] || {
    journal >&2 || true
    fail "the service's result lines are not in $user's journal while it runs"
}
journal | grep -q '^result: pcode 0, code 0, ' || fail "no result line for opening the library"

# --- Purge ----------------------------------------------------------------
# An administrator's system-wide enablement is the package's to undo on
# purge (through deb-systemd-helper, as Debian's helpers do).
c systemctl --global enable vaultline.service >/dev/null 2>&1 || fail "systemctl --global enable vaultline failed"
c test -L /etc/systemd/user/default.target.wants/vaultline.service || fail "no system-wide enablement link"
step "purging the packages"
c sh -c "DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $pkgs" >"$tmp/purge.log" 2>&1 \
    || { cat "$tmp/purge.log" >&2; fail "apt-get purge failed"; }
snapshot >"$tmp/after.lst"
if ! diff -u "$tmp/before.lst" "$tmp/after.lst" >"$tmp/purge.diff"; then
    cat "$tmp/purge.diff" >&2
    fail "the purge left the root different from before the installation (diff above)"
fi
echo "left after the purge: the user's data in /home/$user:"
(cd "$root/home/$user" && find . -mindepth 1 \( -type l -printf '  %p -> %l\n' -o -printf '  %p\n' \) | LC_ALL=C sort)
# Debian's helpers leave a user's own units alone: the user's enablement
# link now points nowhere, and the user's manager still runs the service
# from its deleted binary until the user stops it or the manager ends.
link="/home/$user/.config/systemd/user/default.target.wants/vaultline.service"
[ -L "$root$link" ] && ! c test -e "$link" && echo "  (the enablement link above is dangling)"
if c test -e "/proc/$svc_pid/exe"; then
    echo "still running: pid $svc_pid, $(c readlink "/proc/$svc_pid/exe")"
fi
as_user systemctl --user stop vaultline >/dev/null 2>&1 || true

step "done"
echo "booted system: ok"
