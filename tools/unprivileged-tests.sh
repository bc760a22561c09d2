#!/bin/sh
# Runs the wire and browser suites again as an ordinary user, with the service
# started by that user, so that a path that works only for root (a token
# library the user's service refuses, a file only root can write, a browser
# that starts only as root) fails the test command. Users are not root.
#
# As root (CI): the account VAULTLINE_TEST_USER (default vaultline-ci) is
# created when missing, and the suites run as it through runuser; then, as
# root, the wire files with cases that need root (they say "needs root" when
# they skip them), which the test command's root run of ctest left to this
# stage with the rest of the wire suite. As an ordinary user the whole test
# command already ran unprivileged, so there is nothing to repeat.
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    echo "unprivileged suites: the tests above ran as $(id -un) already"
    exit 0
fi
src=$(pwd)
build=$(cd "${BUILD_DIR:-build}" && pwd)
user=${VAULTLINE_TEST_USER:-vaultline-ci}
if ! id -u "$user" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/sh --comment "Vaultline tests" "$user"
fi
home=$(getent passwd "$user" | cut -d: -f6)

tmp=$(mktemp -d /var/tmp/vaultline-unprivileged.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"

# The user must read the tree and run the build's binaries. A clone in root's
# home is not reachable by anyone else: then the suites run from a root-owned
# copy (the service still gets root-owned libraries, as a user's would from a
# package), never from a copy the user owns, which would be refused.
bin_service="$build/src/vaultlineservice"
bin_softskf="$build/softskf/softskf"
lib_softskf="$build/softskf/libsoftskf.so"
lib_forward="$build/tests/tokens/libp11forward.so"
if runuser -u "$user" -- sh -c 'test -r "$1/tests/wire/service.mjs" && test -r "$1/tests/browser/node_modules/playwright-core/package.json" && test -x "$2" && test -r "$3" && test -r "$4"' \
    sh "$src" "$bin_service" "$lib_softskf" "$lib_forward"; then
    tree=$src
else
    tree="$tmp/tree"
    mkdir "$tree" "$tmp/bin"
    tar -C "$src" --exclude=./.git --exclude=./build --exclude='./build-*' -cf - . | tar -C "$tree" -xf -
    cp "$bin_service" "$bin_softskf" "$lib_softskf" "$lib_forward" "$tmp/bin/"
    bin_service="$tmp/bin/vaultlineservice"
    bin_softskf="$tmp/bin/softskf"
    lib_softskf="$tmp/bin/libsoftskf.so"
    lib_forward="$tmp/bin/libp11forward.so"
    chmod -R go-w,a+rX "$tmp"
    echo "unprivileged suites: $src is not readable by $user; running from a root-owned copy in $tree"
fi

# Screenshots and other artifacts: written by the user, kept in the build
# directory afterwards.
art="$tmp/artifacts"
mkdir "$art"
chown "$user" "$art"

as_user() {
    runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$user" LOGNAME="$user" \
        LANG=C.UTF-8 \
        VAULTLINE_SERVICE="$bin_service" VAULTLINE_ROOT_CA="$tree/certs/vaultline-root.pem" \
        VAULTLINE_SOFTSKF_LIB="$lib_softskf" VAULTLINE_SOFTSKF_TOOL="$bin_softskf" \
        VAULTLINE_P11FORWARD="$lib_forward" VAULTLINE_BUILD_DIR="$tmp" VAULTLINE_ARTIFACTS="$art" \
        sh -c 'cd "$1" && shift && exec "$@"' sh "$tree" "$@"
}

status=0
echo "unprivileged suites as $user ($(id -u "$user")): wire"
as_user node --test --test-concurrency=1 tests/wire/ || status=1
echo "unprivileged suites as $user: browser"
# shellcheck disable=SC2046
as_user node --test --test-concurrency=1 $(cd "$tree" && ls tests/browser/*.test.mjs) || status=1

# The cases only root can run, as root, with the build's own binaries.
root_files=$(grep -l "needs root" tests/wire/*.test.mjs || true)
if [ -n "$root_files" ]; then
    echo "wire files with cases that need root, as root:" $root_files
    # shellcheck disable=SC2086
    env VAULTLINE_SERVICE="$build/src/vaultlineservice" VAULTLINE_ROOT_CA="$src/certs/vaultline-root.pem" \
        VAULTLINE_SOFTSKF_LIB="$build/softskf/libsoftskf.so" VAULTLINE_SOFTSKF_TOOL="$build/softskf/softskf" \
        VAULTLINE_P11FORWARD="$build/tests/tokens/libp11forward.so" \
        node --test --test-concurrency=1 $root_files || status=1
fi

mkdir -p "$build/test-artifacts/unprivileged"
cp -r "$art/." "$build/test-artifacts/unprivileged/" 2>/dev/null || true
[ "$status" -eq 0 ] && echo "unprivileged suites: passed"
exit "$status"
