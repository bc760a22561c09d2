# Sourced by the scripts that make Debian roots with mmdebstrap (the booted
# system test, the cross test). Sets `mirrors`: VAULTLINE_DEBIAN_MIRROR when
# set, otherwise the machine's apt source files that name Debian's own
# archive; other repositories the machine may list have no place in a root.
# Calls the sourcing script's `fail` when there is none.
if [ -n "${VAULTLINE_DEBIAN_MIRROR:-}" ]; then
    mirrors=$VAULTLINE_DEBIAN_MIRROR
else
    mirrors=$(grep -lsE 'debian-archive-keyring|deb\.debian\.org|security\.debian\.org' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources || true)
    [ -n "$mirrors" ] || fail "no Debian source in /etc/apt/sources.list*; set VAULTLINE_DEBIAN_MIRROR"
fi
