#!/bin/sh
# Installs, builds and runs every test: the unit, wire, load, packaging and
# browser tests (as root, the wire and browser suites as an ordinary user and
# the wire files with cases that need root as root); builds the Release configuration too; as root, the arm64 cross build
# with its unit tests under qemu and its packages; the same unit and wire
# suites again under ASan and UBSan; and every fuzz target for a bounded time
# (FUZZ_SECONDS, default 30 each here, two at a time).
set -eu
#
# VAULTLINE_TEST_STAGES: the stages to run, by name (default: all of them),
# e.g. "build tests unprivileged".
cd "$(dirname "$0")/.."
started=$(date +%s)
selected=${VAULTLINE_TEST_STAGES:-}
# stage NAME COMMAND...: runs the command and says how long it took, so that
# a run's log gives the time of each stage.
stage() {
    name=$1
    shift
    case " ${selected:-$name} " in
        *" $name "*) ;;
        *)
            echo "== stage $name: not selected"
            return 0
            ;;
    esac
    t0=$(date +%s)
    "$@"
    t1=$(date +%s)
    echo "== stage $name: $((t1 - t0)) s (run so far: $((t1 - started)) s)"
}
# What a packager builds: the programs, libraries and benchmarks, without
# the tests (which the other builds compile and run).
release_build() {
    cmake -S . -B "${RELEASE_BUILD_DIR:-build-release}" -DCMAKE_BUILD_TYPE=Release -DVAULTLINE_TESTS=OFF >/dev/null
    cmake --build "${RELEASE_BUILD_DIR:-build-release}" -j"$(nproc)"
}
# The cross test makes its arm64 root with mmdebstrap and registers qemu with
# binfmt_misc: root only. An ordinary user runs it with sudo when wanted.
cross_test() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "cross test: needs root, skipped (sudo sh tools/cross-test.sh arm64)"
        return 0
    fi
    sh tools/cross-test.sh arm64
}
# The default ctest run. An ordinary user's build tree holds no library the
# service would load: the tests load root-owned copies (sudo), see
# cmake/TestLibraries.cmake.
default_tests() {
    sh "${BUILD_DIR:-build}/stage-test-libraries.sh"
    ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --timeout 900 "$@"
}
stage dependencies sh tools/install-deps.sh --tests
stage build sh tools/build.sh
# As root (CI), the wire and browser suites run in the next stage as an
# ordinary user, as users run the service; there, the wire files with cases
# that only root can run are run as root as well.
if [ "$(id -u)" -eq 0 ]; then
    set -- -E '^(wire|browser|browser_firefox)$'
else
    set --
fi
stage tests default_tests "$@"
stage unprivileged sh tools/unprivileged-tests.sh
# Packagers and users build Release; it must compile with -Werror as well
# (GCC warns differently at -O3).
stage release release_build
stage cross cross_test
stage sanitizers sh tools/sanitizer-tests.sh
# Half a minute per target here, two at a time; longer runs: tools/fuzz.sh.
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
export FUZZ_SECONDS
stage fuzzing sh tools/fuzz.sh
