#!/bin/sh
# The service must be reachable from this machine only. Runs it inside a
# network namespace of its own, joined to a second namespace (a "host on the
# LAN") by a veth pair, and checks from that peer that neither listener
# answers on the namespace's network address while a control listener on the
# same address does; then checks both listeners answer on 127.0.0.1 and ::1.
# Needs root for the namespaces: exits 77 (skipped) without it.
set -eu
SERVICE=${VAULTLINE_SERVICE:?set VAULTLINE_SERVICE to the service binary}
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null 2>&1; then
    echo "skipped: needs root and iproute2 for network namespaces"
    exit 77
fi

svc=vl-svc-$$
peer=vl-peer-$$
work=$(mktemp -d)
cleanup() {
    [ -f "$work/service.pid" ] && kill "$(cat "$work/service.pid")" 2>/dev/null || true
    [ -f "$work/control.pid" ] && kill "$(cat "$work/control.pid")" 2>/dev/null || true
    # The child listener is in the namespace too; removing it ends nothing,
    # so end every process still inside first.
    for pid in $(ip netns pids "$svc" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$svc" 2>/dev/null || true
    ip netns del "$peer" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

ip netns add "$svc"
ip netns add "$peer"
ip link add "vls$$" type veth peer name "vlp$$"
ip link set "vls$$" netns "$svc"
ip link set "vlp$$" netns "$peer"
# Addresses of these test hosts only; nothing outside the namespaces sees them.
ip -n "$svc" addr add 10.213.7.1/24 dev "vls$$"
ip -n "$peer" addr add 10.213.7.2/24 dev "vlp$$"
ip -n "$svc" addr add fd42:7::1/64 dev "vls$$" nodad
ip -n "$peer" addr add fd42:7::2/64 dev "vlp$$" nodad
for ns in "$svc" "$peer"; do ip -n "$ns" link set lo up; done
ip -n "$svc" link set "vls$$" up
ip -n "$peer" link set "vlp$$" up

# The service, in its namespace, from a scratch directory.
(cd "$work" && exec ip netns exec "$svc" "$SERVICE" >"$work/service.out" 2>&1) &
echo $! >"$work/service.pid"
# A control listener on every address of the service's namespace: if the
# peer reaches it, the network path works and a refusal below means the
# service is not listening there.
ip netns exec "$svc" node "$here/probe.mjs" control 5499 >"$work/control.out" 2>&1 &
echo $! >"$work/control.pid"

tries=0
until [ "$(grep -c '^vaultline: listening on ' "$work/service.out" 2>/dev/null)" -ge 2 ] &&
      grep -q '^control listening' "$work/control.out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
        echo "service or control listener did not start"; cat "$work/service.out" "$work/control.out"
        exit 1
    fi
    sleep 0.1
done
cat "$work/service.out"
port4=$(sed -n 's/^vaultline: listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/service.out")
port6=$(sed -n 's/^vaultline: listening on \[::1\]:\([0-9]*\) .*/\1/p' "$work/service.out")
[ -n "$port4" ] && [ -n "$port6" ] || { echo "listening lines not as expected"; exit 1; }

fail=0
check() {
    # check NAMESPACE EXPECT HOST PORT
    if out=$(ip netns exec "$1" node "$here/probe.mjs" "$2" "$3" "$4" 2>&1); then
        echo "ok: $out"
    else
        echo "FAIL: $out"; fail=1
    fi
}
check "$peer" connect 10.213.7.1 5499
check "$peer" connect fd42:7::1 5499
check "$peer" refused 10.213.7.1 "$port4"
check "$peer" refused fd42:7::1 "$port6"
check "$svc" version 127.0.0.1 "$port4"
check "$svc" version ::1 "$port6"
# Another loopback address would reach a wildcard socket, not this one.
check "$svc" refused 127.0.0.2 "$port4"
exit $fail
