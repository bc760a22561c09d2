#!/bin/sh
# Installs, builds and runs every test: the unit, wire, load, packaging and
# browser tests (as root, the wire and browser suites again as an ordinary
# user); builds the Release configuration too; the same unit and wire
# suites again under ASan and UBSan; and every fuzz target for a bounded time
# (FUZZ_SECONDS, default 60 each).
set -eu
cd "$(dirname "$0")/.."
sh tools/install-deps.sh --tests
sh tools/build.sh
# An ordinary user's build tree holds no library the service would load: the
# tests load root-owned copies (sudo), see cmake/TestLibraries.cmake.
sh "${BUILD_DIR:-build}/stage-test-libraries.sh"
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --timeout 900
# As root (CI), the wire and browser suites once more as an ordinary user.
sh tools/unprivileged-tests.sh
# Packagers and users build Release; it must compile with -Werror as well
# (GCC warns differently at -O3).
cmake -S . -B "${RELEASE_BUILD_DIR:-build-release}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "${RELEASE_BUILD_DIR:-build-release}" -j"$(nproc)"
sh tools/sanitizer-tests.sh
sh tools/fuzz.sh
