#!/bin/sh
# Cross build for another architecture and its unit tests under qemu-user.
# Usage: sh tools/cross-test.sh arm64 [ctest arguments...]
#
# 1. The target's Debian root (the sysroot): made with mmdebstrap
#    --variant=extract (packages unpacked, no maintainer script run, so no
#    emulation is needed to make it), cached as a tarball in
#    $VAULTLINE_TEST_CACHE (default /var/cache/vaultline-tests) keyed by its
#    package list and the apt sources, unpacked into build-arm64/sysroot when
#    that is missing or stale.
# 2. Configures build-arm64/ with cmake/toolchain-arm64.cmake and builds all
#    of it, the benchmarks included (built, not run).
# 3. Runs the C++ unit tests under qemu through ctest, and builds and checks
#    the arm64 Debian packages; the entries that are node, browser, network
#    or service tests are left out (below).
# 4. Runs the SM3 and SM4 tests again on an emulated CPU without the SM
#    instructions, so that both sides of their run-time choice are tested.
# 5. With VAULTLINE_CROSS_WIRE=1, the wire suite against the arm64 service
#    (VAULTLINE_PORT_LOCK: a lock file to hold meanwhile).
#
# Needs root (mmdebstrap, the tests' root-owned libraries, binfmt_misc),
# crossbuild-essential-arm64, qemu-user-static, mmdebstrap and the native
# test tools (softhsm2, openssl, node). VAULTLINE_JOBS: how many compile
# jobs and tests at once (default 2).
set -eu

arch=${1:-}
[ "$arch" = arm64 ] || { echo "usage: $0 arm64 [ctest arguments...]" >&2; exit 2; }
shift
src=$(cd "$(dirname "$0")/.." && pwd)
build="$src/build-arm64"
triplet=aarch64-linux-gnu
jobs=${VAULTLINE_JOBS:-2}

step() { printf '== %s\n' "$*"; }
fail() { printf 'cross-test: %s\n' "$*" >&2; exit 1; }
now() { date +%s; }

[ "$(id -u)" -eq 0 ] || fail "run as root (mmdebstrap, root-owned test libraries, binfmt_misc)"
for tool in mmdebstrap ${triplet}-g++ qemu-aarch64-static cmake tar sha256sum; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool missing (crossbuild-essential-arm64 qemu-user-static mmdebstrap)"
done

# --- 1. The sysroot ----------------------------------------------------------
# What the build links (OpenSSL, jsoncpp, Asio, GoogleTest, Botan 2, p11-kit,
# Google Benchmark) and what the tests load at run time as arm64 code: SoftHSM2's module,
# p11-kit's proxy, libz. The tests' command-line tools (softhsm2-util,
# openssl, node, mkfs) are the build machine's own; the files they exchange
# with the arm64 code (token directories, PEM and DER) are the same on both.
include="libc6-dev libstdc++-12-dev libssl-dev libjsoncpp-dev libasio-dev libgtest-dev libbotan-2-dev \
libp11-kit-dev libbenchmark-dev libsofthsm2 p11-kit-modules zlib1g"
. "$src/tools/debian-mirrors.sh"
cache=${VAULTLINE_TEST_CACHE:-/var/cache/vaultline-tests}
# shellcheck disable=SC2086
key=$( (echo "bookworm $arch extract merged-usr debs-kept $include"; cat $mirrors 2>/dev/null || echo "$mirrors") | sha256sum | cut -c1-16)
tarball="$cache/sysroot-bookworm-$arch-$key.tar"
sysroot="$build/sysroot"

t0=$(now)
sysroot_note="cached"
if [ ! -f "$tarball" ]; then
    step "making the $arch root with mmdebstrap (include: $include)"
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    # /bin, /sbin and /lib as links into /usr, as on every bookworm system:
    # the tests name libraries by their /usr/lib paths. (mmdebstrap's own
    # merged-usr hook installs a package, which extract does not do.)
    # shellcheck disable=SC2086,SC2016
    # The .deb files stay in var/cache/apt/archives: the cross-built
    # packages take their dependencies from them (packaging/cross-shlibdeps.sh).
    mmdebstrap --quiet --variant=extract --arch="$arch" --include="$(echo $include | tr ' ' ',')" \
        --skip=cleanup/apt/cache \
        --setup-hook='for d in bin sbin lib; do mkdir -p "$1/usr/$d"; ln -s "usr/$d" "$1/$d"; done' \
        bookworm "$tmp/root" $mirrors </dev/null >"$tmp/mmdebstrap.log" 2>&1 \
        || { cat "$tmp/mmdebstrap.log" >&2; fail "mmdebstrap failed"; }
    root="$tmp/root"
    # qemu-user looks every absolute path up in the root first: without
    # these the tests' scratch files in /tmp and the device nodes would be
    # the root's, not the machine's.
    rm -rf "$root/dev" "$root/tmp" "$root/proc" "$root/sys" "$root/run"
    # Absolute symbolic links (libm.so -> /lib/.../libm.so.6) would lead the
    # cross linker and qemu out of the root onto the machine's own files:
    # made relative. (No program runs inside the root, so nothing else needs
    # fixing.)
    find "$root" -type l -lname '/*' | while IFS= read -r link; do
        rel=${link#"$root"}
        target=$(readlink "$link")
        ln -sfn "$(realpath -ms --relative-to="$(dirname "$rel")" "$target")" "$link"
    done
    mkdir -p "$cache"
    tar -C "$root" -cf "$cache/.sysroot-$key.tar.$$" .
    mv "$cache/.sysroot-$key.tar.$$" "$tarball"
    rm -rf "$tmp"
    trap - EXIT
    sysroot_note="made"
fi
if [ "$(cat "$sysroot/.key" 2>/dev/null || true)" != "$key" ]; then
    step "unpacking the $arch root into $sysroot"
    rm -rf "$sysroot"
    mkdir -p "$sysroot"
    tar -C "$sysroot" -xf "$tarball"
    echo "$key" >"$sysroot/.key"
fi
t_sysroot=$(( $(now) - t0 ))

# --- Running arm64 programs --------------------------------------------------
# ctest starts the test programs through the emulator itself. A test that
# starts an arm64 program in turn (the softskf tool, from sh or posix_spawn)
# needs the kernel to hand it to qemu: binfmt_misc with qemu-user-static's
# entry. A desktop or CI machine with systemd has it registered from the
# package; a container may have to mount binfmt_misc first.
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    step "registering qemu-aarch64 with binfmt_misc"
    [ -e /proc/sys/fs/binfmt_misc/register ] \
        || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc \
        || fail "cannot mount binfmt_misc"
    conf=/usr/lib/binfmt.d/qemu-aarch64.conf
    [ -f "$conf" ] || fail "$conf missing (qemu-user-static)"
    # One line, ":name:type:offset:magic:mask:interpreter:flags", as the
    # kernel takes it (what systemd-binfmt would write).
    grep -v '^[#;]' "$conf" | grep . >/proc/sys/fs/binfmt_misc/register \
        || fail "cannot register qemu-aarch64 with binfmt_misc"
fi
[ "$(head -n1 /proc/sys/fs/binfmt_misc/qemu-aarch64)" = enabled ] || fail "binfmt_misc: qemu-aarch64 is disabled"

# --- 2. Configure and build --------------------------------------------------
t0=$(now)
step "configuring and building $build"
cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-$arch.cmake" \
    -DVAULTLINE_ARM64_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAULTLINE_BENCH=ON >/dev/null
nice -n 10 cmake --build "$build" -j"$jobs"
t_build=$(( $(now) - t0 ))

# --- 3. Tests under qemu -----------------------------------------------------
# qemu_ctest LOG CPU COMMAND...: the command (ctest, maybe behind flock) in
# the build directory, its arm64 programs run by qemu with the root and that
# CPU; the output also goes to LOG. Sets `verdict` to ctest's summary line and
# fails unless every test passed (sh has no pipefail: the summary is the
# verdict).
qemu_ctest() {
    log="$build/$1"
    cpu=$2
    shift 2
    set +e
    (cd "$build" && QEMU_CPU="$cpu" QEMU_LD_PREFIX="$sysroot" "$@") | tee "$log"
    set -e
    verdict=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n1 || true)
    case "$verdict" in
        "100% tests passed"*) return 0 ;;
    esac
    return 1
}
rc=0

# Left out:
#   wire, load_short, browser*, demo_page_server, loopback_only: start the
#     service and drive it from node or a browser (the wire suite: step 5);
#   client_*, layers, format: node and clang-format on the sources, the same
#     on every architecture;
#   trust_root: the machine's certificate stores, the same everywhere;
#   booted_system: boots the packages in a container of this machine's
#     architecture.
# debian_packages stays: it builds the arm64 packages from this build and
# checks them.
exclude='^(wire|load_short|browser.*|demo_page_server|loopback_only|client_.*|layers|format|trust_root|booted_system)$'
# The emulated CPU: qemu's "max", which has every feature it can emulate
# (the SM3 and SM4 instructions among them), without pointer authentication,
# as on the many arm64 CPUs that predate it (ARMv8.3): the return-address
# signing in OpenSSL's assembly routines is then a no-op, as there, instead
# of an emulated cipher on every call. Two provider tests took 12.7 s this
# way and 20.8 s with its cheapest emulation (pauth-impdef=on); the SM2 tests
# 2.2 s, 2.75 s, and 5.0 s with qemu's default.
qemu_cpu=${VAULTLINE_QEMU_CPU:-max,pauth=off}
t0=$(now)
step "unit tests under qemu-aarch64 -cpu $qemu_cpu"
qemu_ctest cross-test.log "$qemu_cpu" ctest --output-on-failure --timeout 900 -j"$jobs" -E "$exclude" "$@" || rc=1
summary=$verdict
t_test=$(( $(now) - t0 ))

# --- 4. SM3 and SM4 on a CPU without the SM instructions --------------------
# The CPU above has the SM3 and SM4 instructions, so the run above took the
# instruction paths wherever they exist. The SM tests once more on a
# Cortex-A72, which has none: the choice at run time must fall back to the
# AdvSIMD and portable paths, and they must pass the same vectors. Left out:
# the test that puts each vector, a million chained blocks among them,
# through every kernel by name; it ran the AdvSIMD and table kernels above
# already and would repeat them here for a minute, while the other SM4 tests
# take the fallback through the public functions.
t0=$(now)
step "SM3 and SM4 tests under qemu-aarch64 -cpu cortex-a72 (no SM instructions)"
qemu_ctest cross-test-nosm.log cortex-a72 ctest --output-on-failure --timeout 900 -j"$jobs" \
    -R '^(Sm3|Sm4|SmVectors[.]Sm[34])' -E '^SmVectors[.]Sm4BlockOnEveryPath$' || rc=1
nosm=$verdict
t_nosm=$(( $(now) - t0 ))

# --- 5. The wire suite against the arm64 service (VAULTLINE_CROSS_WIRE=1) ----
# The machine's node drives the arm64 service, which the kernel hands to
# qemu with the same root and CPU as in step 3. About six minutes here, so
# not part of the test command. Left out by the tests themselves: the ones
# that load this machine's own PKCS#11 modules and compare with its
# pkcs11-tool; timed limits are four times as long.
wire=""
if [ "${VAULTLINE_CROSS_WIRE:-0}" = 1 ]; then
    t0=$(now)
    step "wire suite against the $arch service under qemu-aarch64 -cpu $qemu_cpu"
    set -- ctest -V -R '^wire$'
    [ -z "${VAULTLINE_PORT_LOCK:-}" ] || set -- flock "$VAULTLINE_PORT_LOCK" "$@"
    qemu_ctest cross-test-wire.log "$qemu_cpu" "$@" || rc=1
    wire="; wire suite: $(sed -nE 's/^([0-9]+: )?# (pass|fail|skipped) /\2 /p' "$build/cross-test-wire.log" | tr '\n' ' ')in $(( $(now) - t0 ))s"
fi

echo "cross-test $arch: ${summary:-no tests ran}; without SM instructions: ${nosm:-no tests ran}; sysroot ${t_sysroot}s ($sysroot_note), build ${t_build}s, tests ${t_test}s + ${t_nosm}s$wire"
exit "$rc"
