#!/bin/sh
# Installs what building, running and testing the service needs (Debian 12).
# With --tests (the test command) also what only the tests use: clang-format
# for the format check, the arm64 cross compilers and qemu-user for the cross
# test, and opencryptoki, whose package starts a root slot daemon, which a
# desktop that only runs the service does not need.
set -eu
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
PKGS="build-essential cmake pkg-config libssl-dev openssl libjsoncpp-dev libasio-dev iproute2 \
libgtest-dev libbenchmark-dev libbotan-2-dev softhsm2 opensc libp11-kit-dev p11-kit-modules lsb-release ca-certificates \
libnss3-tools dpkg-dev systemd clang chromium firefox-esr fonts-wqy-zenhei mmdebstrap systemd-container lintian"
if [ "${1:-}" = "--tests" ]; then
    PKGS="$PKGS opencryptoki clang-format crossbuild-essential-arm64 qemu-user-static"
fi
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# Node may come from another repository that bundles npm; only add Debian's when absent.
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
    as_root apt-get update -qq
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi

# The browser tests' drivers (playwright-core for Chromium, puppeteer-core for
# Firefox ESR over WebDriver BiDi) and the client package test's esbuild and
# typescript, pinned in tests/browser/package-lock.json. They use Debian's
# Chromium and Firefox ESR; no browser is downloaded.
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
stale=no
for pkg in playwright-core puppeteer-core esbuild typescript; do
    want=$(sed -n "s/.*\"$pkg\": *\"\([^\"]*\)\".*/\1/p" "$browser_tests/package.json")
    have=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$browser_tests/node_modules/$pkg/package.json" 2>/dev/null || true)
    [ "$have" = "$want" ] || stale=yes
done
if [ "$stale" = yes ]; then
    (cd "$browser_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --no-update-notifier --loglevel=error)
fi
