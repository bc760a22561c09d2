#!/bin/sh
# Makes the browsers of the current user trust (install) or stop trusting
# (remove) the service's local root certificate:
#   - Chromium / Chrome: the NSS database $HOME/.pki/nssdb (created if missing)
#   - Firefox: every profile that has a cert9.db, under $HOME/.mozilla/firefox/
#     and under ${XDG_CONFIG_HOME:-$HOME/.config}/mozilla/firefox/ (where
#     current Firefox makes new profiles)
# Usage: trust-root.sh install|remove [--nssdb DIR]
#   --nssdb DIR  use DIR instead of $HOME/.pki/nssdb for Chromium.
# VAULTLINE_ROOT_PEM names another certificate file to install.
# Needs certutil (Debian package libnss3-tools).
set -eu

NICK="Vaultline Local Root"
usage() {
    echo "usage: $0 install|remove [--nssdb DIR]" >&2
    exit 2
}

[ $# -ge 1 ] || usage
action=$1
shift
case "$action" in install|remove) ;; *) usage ;; esac
nssdb="${HOME:?HOME is not set}/.pki/nssdb"
while [ $# -gt 0 ]; do
    case "$1" in
        --nssdb) [ $# -ge 2 ] || usage; nssdb=$2; shift 2 ;;
        *) usage ;;
    esac
done

command -v certutil >/dev/null 2>&1 || {
    echo "$0: certutil not found; install the package libnss3-tools" >&2
    exit 1
}

# The certificate beside this script (installed copy), else the source tree's.
here=$(cd "$(dirname "$0")" && pwd)
cert=""
for c in "${VAULTLINE_ROOT_PEM:-}" "$here/vaultline-root.pem" "$here/../certs/vaultline-root.pem" \
         /usr/share/vaultline/vaultline-root.pem; do
    if [ -n "$c" ] && [ -f "$c" ]; then cert=$c; break; fi
done
if [ "$action" = install ] && [ -z "$cert" ]; then
    echo "$0: vaultline-root.pem not found" >&2
    exit 1
fi

# Every root this project has issued, whatever nickname it was imported
# under (Firefox's import dialog names it after the subject): their subjects
# share this part, written as certutil prints it, blanks removed because
# certutil wraps long subjects at any character.
SUBJECT_MARK="OU=VaultlineLocalRoot,O=Vaultline,"

nicknames() { # DB: every nickname, one a line (the trust column dropped)
    certutil -d "sql:$1" -L | sed '1,4d; s/[[:space:]]*[^[:space:]]*[[:space:]]*$//'
}
is_ours() { # DB NICK
    [ "$2" = "$NICK" ] && return 0
    certutil -d "sql:$1" -L -n "$2" 2>/dev/null | awk '
        /^ *Subject: "/ { on = 1 }
        on { s = s $0; if ($0 ~ /"$/ && s ~ /Subject: ".*"/) { print s; s = ""; on = 0 } }' |
        tr -d '[:space:]' | grep -q "Subject:\"[^\"]*$SUBJECT_MARK"
}
remove_ours() { # DB; sets removed to the number of certificates deleted
    removed=0
    list=$(nicknames "$1")
    while IFS= read -r nick; do
        if [ -z "$nick" ] || ! is_ours "$1" "$nick" </dev/null; then continue; fi
        # A nickname may hold several certificates; delete until none answers.
        while certutil -d "sql:$1" -L -n "$nick" </dev/null >/dev/null 2>&1; do
            certutil -d "sql:$1" -D -n "$nick" </dev/null
            removed=$((removed + 1))
        done
    done <<EOF
$list
EOF
}

apply() { # apply DB
    db=$1
    # Older roots (and repeated installs) go first, so that the database
    # ends with exactly one Vaultline root: the current one.
    remove_ours "$db"
    if [ "$action" = install ]; then
        certutil -d "sql:$db" -A -t "C,," -n "$NICK" -i "$cert"
        if [ "$removed" -gt 0 ]; then
            echo "trusted in $db (replaced $removed older)"
        else
            echo "trusted in $db"
        fi
    elif [ "$removed" -gt 0 ]; then
        echo "removed from $db"
    fi
    return 0
}

if [ "$action" = install ] && [ ! -f "$nssdb/cert9.db" ]; then
    mkdir -p "$nssdb"
    chmod 700 "$nssdb"
    certutil -d "sql:$nssdb" -N --empty-password
fi
[ -f "$nssdb/cert9.db" ] && apply "$nssdb"

profiles=0
for root in "$HOME/.mozilla/firefox" "${XDG_CONFIG_HOME:-$HOME/.config}/mozilla/firefox"; do
    for profile in "$root"/*/; do
        [ -d "$profile" ] || continue
        # Profile folders hold a prefs.js or a times.json once Firefox has
        # used them; other folders there (crash reports, caches) are not ones.
        [ -f "${profile}prefs.js" ] || [ -f "${profile}times.json" ] || [ -f "${profile}cert9.db" ] || continue
        profiles=$((profiles + 1))
        if [ -f "${profile}cert9.db" ]; then
            apply "${profile%/}"
        elif [ "$action" = install ]; then
            echo "skipped ${profile%/}: no certificate database yet (start Firefox with it once, then run this again)"
        fi
    done
done
if [ "$profiles" -eq 0 ] && [ "$action" = install ]; then
    echo "no Firefox profile found in $HOME/.mozilla/firefox or ${XDG_CONFIG_HOME:-$HOME/.config}/mozilla/firefox (Firefox not used yet: start it once, then run this again)"
fi
