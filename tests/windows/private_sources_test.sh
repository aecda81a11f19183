#!/usr/bin/env bash
# The private source list of the Windows build, made from crafted apt folders: each Debian archive once as
# deb-src, whichever lists name it, and a list that apt itself reads without complaint.
#   tests/windows/private_sources_test.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/olvane-sources.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
failures=0

# check NAME: makes the list from $WORK/NAME/etc, compares it with $WORK/NAME/expected and lets apt read it.
check() {
    local name=$1 dir=$WORK/$1
    mkdir -p "$dir/parts" "$dir/state/lists/partial" "$dir/cache/archives/partial"
    if ! bash "$ROOT/packaging/windows/private_sources.sh" "$dir/etc" >"$dir/parts/olvane-src.sources" 2>"$dir/stderr"; then
        echo "FAIL $name: the script failed: $(cat "$dir/stderr")" >&2
        failures=$((failures + 1))
        return
    fi
    if ! diff -u "$dir/expected" "$dir/parts/olvane-src.sources" >&2; then
        echo "FAIL $name: unexpected source list" >&2
        failures=$((failures + 1))
        return
    fi
    # apt reads the lists (and refuses conflicting options) without touching the network.
    if [ -s "$dir/expected" ] && ! apt-get -o Dir::State="$dir/state" -o Dir::Cache="$dir/cache" \
        -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/parts" -o Debug::NoLocking=1 \
        indextargets >/dev/null 2>"$dir/apt.err"; then
        echo "FAIL $name: apt refused the list: $(cat "$dir/apt.err")" >&2
        failures=$((failures + 1))
        return
    fi
    echo "ok $name"
}

# An upgraded machine: the classic list beside the deb822 file naming the same archive, unsigned and signed,
# with a component only one of them has, and a trailing slash on one URI.
mkdir -p "$WORK/twice/etc/sources.list.d"
cat >"$WORK/twice/etc/sources.list" <<'LIST'
# the classic list
deb http://deb.debian.org/debian/ bookworm main non-free-firmware
deb-src http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian-security bookworm-security main # a comment
LIST
cat >"$WORK/twice/etc/sources.list.d/debian.sources" <<SOURCES
Types: deb
# a comment inside the stanza
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: $KEYRING

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: $KEYRING
SOURCES
cat >"$WORK/twice/expected" <<EXPECTED
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main non-free-firmware contrib
Signed-By: $KEYRING

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: $KEYRING

Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm-updates
Components: main contrib
Signed-By: $KEYRING

EXPECTED
check twice

# What is left out: other vendors' archives, disabled stanzas, cdrom and binary-only types other than deb;
# one-line options other than signed-by (trusted=yes above all) are dropped; a deb-src stanza is kept.
mkdir -p "$WORK/others/etc/sources.list.d"
cat >"$WORK/others/etc/sources.list" <<'LIST'
deb cdrom:[Debian GNU/Linux 12]/ bookworm main
deb [arch=amd64 trusted=yes] http://mirror.site.test/debian bookworm main
LIST
cat >"$WORK/others/etc/sources.list.d/vendor.list" <<'LIST'
deb [signed-by=/etc/apt/keyrings/vendor.gpg] https://packages.vendor.test/apt stable main
LIST
cat >"$WORK/others/etc/sources.list.d/mirror.sources" <<SOURCES
Types: deb-src
URIs: http://mirror.site.test/debian
Suites: bookworm-updates
Components: main
Signed-By: $KEYRING

Enabled: no
Types: deb
URIs: http://old.site.test/debian
Suites: bullseye
Components: main

Types: rpm
URIs: http://rpm.site.test/debian
Suites: x
SOURCES
cat >"$WORK/others/expected" <<EXPECTED
Types: deb-src
URIs: http://mirror.site.test/debian
Suites: bookworm
Components: main

Types: deb-src
URIs: http://mirror.site.test/debian
Suites: bookworm-updates
Components: main
Signed-By: $KEYRING

EXPECTED
check others

# A key given inside the stanza keeps its lines, the "." of its empty line included.
mkdir -p "$WORK/embedded/etc/sources.list.d"
cat >"$WORK/embedded/etc/sources.list.d/debian.sources" <<'SOURCES'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mDMEZXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX
 -----END PGP PUBLIC KEY BLOCK-----
SOURCES
cat >"$WORK/embedded/expected" <<'EXPECTED'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mDMEZXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX
 -----END PGP PUBLIC KEY BLOCK-----

EXPECTED
check embedded

# No Debian archive at all: nothing, for build.sh to say so.
mkdir -p "$WORK/none/etc/sources.list.d"
echo 'deb https://packages.vendor.test/apt stable main' >"$WORK/none/etc/sources.list.d/vendor.list"
: >"$WORK/none/expected"
check none

[ "$failures" -eq 0 ] || { echo "private_sources_test: $failures failed" >&2; exit 1; }
echo "private_sources_test: passed"
