#!/bin/sh
# tools/trust-root.sh against a scratch HOME: a Chromium database it must
# create, one Firefox profile with an NSS database and one without; then
# databases that trust the previous root, which install must replace.
set -eu
script=$1
pem=$2
fixtures=$(cd "$(dirname "$0")/../fixtures" && pwd)
previous="$fixtures/previous-vaultline-root.pem"   # the root before this one
neighbour="$fixtures/certs/rsa-ca.der"             # someone else's CA: must stay
NICK="Vaultline Local Root"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home"
fail() { echo "FAIL: $*" >&2; exit 1; }

# No Firefox profile at all: install says so (and still trusts for Chromium).
out=$(sh "$script" install) || fail "install without Firefox failed"
case "$out" in *"no Firefox profile found"*) ;; *) fail "install without Firefox said: $out" ;; esac
sh "$script" remove >/dev/null || fail "remove without Firefox failed"

# The classic place and the XDG one current Firefox uses for new profiles.
ff="$HOME/.mozilla/firefox/abcd1234.default-release"
xdg="$HOME/.config/mozilla/firefox/wxyz5678.default-esr"
bare="$HOME/.mozilla/firefox/empty.profile"
mkdir -p "$ff" "$xdg" "$bare"
touch "$bare/prefs.js"
certutil -d "sql:$ff" -N --empty-password
certutil -d "sql:$xdg" -N --empty-password

# Number of certificates named $NICK in database $1.
count() { certutil -d "sql:$1" -L 2>/dev/null | grep -c "^$NICK " || true; }
fingerprint() { openssl x509 -noout -fingerprint -sha256 "$@"; }
want=$(fingerprint -in "$pem")

check_present() { # DB
    [ "$(count "$1")" = 1 ] || fail "expected one root in $1, found $(count "$1")"
    got=$(certutil -d "sql:$1" -L -n "$NICK" -a | fingerprint)
    [ "$got" = "$want" ] || fail "$1 holds another certificate: $got"
    certutil -d "sql:$1" -L | grep "^$NICK " | grep -q "C,," || fail "$1: trust flags are not C,,"
}
check_absent() { # DB
    [ "$(count "$1")" = 0 ] || fail "root still in $1"
}

chromium="$HOME/.pki/nssdb"
# install twice: the second run must leave one copy, not fail or duplicate.
for run in 1 2; do
    out=$(sh "$script" install) || fail "install run $run failed"
    check_present "$chromium"
    check_present "$ff"
    check_present "$xdg"
    for said in "trusted in $ff" "trusted in $xdg" "skipped $bare"; do
        case "$out" in *"$said"*) ;; *) fail "install did not say '$said': $out" ;; esac
    done
done
[ ! -e "$bare/cert9.db" ] || fail "a profile without a database got one"
# XDG_CONFIG_HOME moves the second place.
moved="$tmp/xdg/mozilla/firefox/p.default"
mkdir -p "$moved" && certutil -d "sql:$moved" -N --empty-password
XDG_CONFIG_HOME="$tmp/xdg" sh "$script" install >/dev/null || fail "install with XDG_CONFIG_HOME failed"
check_present "$moved"
XDG_CONFIG_HOME="$tmp/xdg" sh "$script" remove >/dev/null || fail "remove with XDG_CONFIG_HOME failed"
check_absent "$moved"

sh "$script" remove >/dev/null || fail "remove failed"
check_absent "$chromium"
check_absent "$ff"
check_absent "$xdg"
sh "$script" remove >/dev/null || fail "second remove failed"

# --nssdb replaces the Chromium location; the default one is left alone.
other="$tmp/other-db"
sh "$script" install --nssdb "$other" >/dev/null || fail "install --nssdb failed"
check_present "$other"
check_present "$ff"
check_absent "$chromium"
sh "$script" remove --nssdb "$other" >/dev/null || fail "remove --nssdb failed"
check_absent "$other"
check_absent "$ff"

# Databases that trust the previous root: under the usual nickname
# (Chromium, an earlier install) and under the name Firefox's import dialog
# gives it. Install leaves exactly the new root and the neighbour; remove
# leaves the neighbour.
nicknames() { certutil -d "sql:$1" -L | sed '1,4d; s/[[:space:]]*[^[:space:]]*[[:space:]]*$//' | sort | tr '\n' '|'; }
for nick in "$NICK" "Vaultline Local Root CA - Vaultline"; do
    db="$tmp/upgrade-db"
    rm -rf "$db" && mkdir -p "$db"
    certutil -d "sql:$db" -N --empty-password
    certutil -d "sql:$db" -A -t "C,," -n "$nick" -i "$previous"
    certutil -d "sql:$db" -A -t "C,," -n "Test Issuer" -i "$neighbour"
    [ "$(nicknames "$db")" = "$(printf '%s\nTest Issuer\n' "$nick" | sort | tr '\n' '|')" ] \
        || fail "set-up: $(nicknames "$db")"
    out=$(sh "$script" install --nssdb "$db") || fail "install over the previous root ($nick) failed"
    case "$out" in *"trusted in $db (replaced 1 older)"*) ;; *) fail "install said: $out" ;; esac
    [ "$(nicknames "$db")" = "Test Issuer|$NICK|" ] || fail "after install over '$nick': $(nicknames "$db")"
    check_present "$db"
    [ "$(certutil -d "sql:$db" -L -n "$NICK" -a | grep -c 'BEGIN CERTIFICATE')" = 1 ] \
        || fail "more than one certificate under $NICK"
    sh "$script" remove --nssdb "$db" >/dev/null || fail "remove after the upgrade failed"
    [ "$(nicknames "$db")" = "Test Issuer|" ] || fail "after remove: $(nicknames "$db")"
done
# remove alone also takes a previous root away.
certutil -d "sql:$db" -A -t "C,," -n "Vaultline Local Root CA - Vaultline" -i "$previous"
sh "$script" remove --nssdb "$db" >/dev/null || fail "remove of the previous root failed"
[ "$(nicknames "$db")" = "Test Issuer|" ] || fail "previous root left by remove: $(nicknames "$db")"

# Bad usage is refused without touching anything.
for args in "" "trust" "install --nssdb" "install --bogus"; do
    # shellcheck disable=SC2086
    if sh "$script" $args >/dev/null 2>&1; then fail "accepted: '$args'"; fi
done
check_absent "$ff"
echo "trust-root: ok"
