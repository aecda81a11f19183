#!/usr/bin/env bash
# Runs `scripts/olvane.sh test` on a fresh Debian 12 root, so that a package missing from the package
# lists of scripts/olvane.sh fails here rather than on a newcomer's machine. Not part of CI: it needs root, the network and
# about an hour.
#   scripts/fresh-root-check.sh [ROOT]       default ROOT: /work/fresh-root
#   FRESH_ROOT_BASE_ONLY=1 ...               only make the minimal root (and its pristine copy)
#   FRESH_ROOT_CPUS=0-7 ...                  run on these CPUs only (the build uses one job per CPU)
#   FRESH_ROOT_COMMAND=build ...             run `scripts/olvane.sh build` (its smaller package set) instead
# The minimal root is made once with debootstrap and kept as ROOT.minbase.tar; every run starts from a
# fresh copy of it, so nothing from an earlier run is installed. The output goes to ROOT.log. The test runs
# with no locale set (no LANG or LC_*), as a minimal root has none.
set -euo pipefail
cd "$(dirname "$0")/.."
TREE=$PWD
ROOT=${1:-/work/fresh-root}
BASE_TAR=$ROOT.minbase.tar
LOG=$ROOT.log
# The mirror this machine's own apt uses (deb822 sources or the classic list), unless one is given.
machine_mirror() {
    local uri
    uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
    [ -n "$uri" ] || uri=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
    echo "$uri"
}
MIRROR=${FRESH_ROOT_MIRROR:-$(machine_mirror)}
if [ -z "$MIRROR" ]; then
    echo "No Debian mirror found in /etc/apt; set FRESH_ROOT_MIRROR." >&2
    exit 1
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "Run as root: debootstrap, mount and chroot need it." >&2
    exit 1
fi

# Everything mounted under the root, ours and what the tests mounted inside (ip netns), deepest first.
unmount_all() {
    local target
    for target in $(awk -v root="$ROOT" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/mounts | sort -r); do
        umount -l "$target" 2>/dev/null || true
    done
}
trap unmount_all EXIT

bind() { # source target
    mkdir -p "$2"
    mount --bind "$1" "$2"
}

# Earlier runs may have left mounts behind if they were killed.
unmount_all

if [ ! -f "$BASE_TAR" ]; then
    command -v debootstrap >/dev/null || { apt-get update -qq && apt-get install -y -qq debootstrap; }
    rm -rf "$ROOT"
    debootstrap --variant=minbase bookworm "$ROOT" "$MIRROR"
    tar -C "$ROOT" -cf "$BASE_TAR.part" . && mv "$BASE_TAR.part" "$BASE_TAR"
fi
[ "${FRESH_ROOT_BASE_ONLY:-0}" = 1 ] && exit 0

rm -rf "$ROOT"
mkdir -p "$ROOT"
tar -C "$ROOT" -xf "$BASE_TAR"

# What a real machine has: a hosts file with localhost, and a resolver for apt.
cp /etc/hosts "$ROOT/etc/hosts"
cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf"

# The committed tree only, as a fresh clone would have it.
mkdir -p "$ROOT/root/olvane"
git -C "$TREE" archive --format=tar HEAD | tar -C "$ROOT/root/olvane" -xf -

# The root is a mount point of its own, as on a real machine: tools that make / a slave mount (unshare,
# ip netns) fail on a plain folder. Private, so nothing mounted inside reaches this machine.
bind "$ROOT" "$ROOT"
mount --make-rprivate "$ROOT"
mount -t proc proc "$ROOT/proc"
bind /sys "$ROOT/sys"
bind /dev "$ROOT/dev"
bind /dev/pts "$ROOT/dev/pts"
bind /dev/shm "$ROOT/dev/shm"

COMMAND=${FRESH_ROOT_COMMAND:-test}
case "$COMMAND" in
build | test) ;;
*) echo "FRESH_ROOT_COMMAND must be build or test" >&2; exit 2 ;;
esac
echo "Running scripts/olvane.sh $COMMAND in $ROOT; output in $LOG"
status=0
pin=()
[ -n "${FRESH_ROOT_CPUS:-}" ] && pin=(taskset -c "$FRESH_ROOT_CPUS")
# No LANG or LC_* either, as in a minimal container: the tests must not rely on a locale.
"${pin[@]}" chroot "$ROOT" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TERM=dumb /bin/bash -c "cd /root/olvane && scripts/olvane.sh $COMMAND" >"$LOG" 2>&1 || status=$?
tail -n 20 "$LOG"
if [ "$status" -eq 0 ]; then
    echo "Fresh root: scripts/olvane.sh $COMMAND passed."
else
    echo "Fresh root: scripts/olvane.sh $COMMAND failed with status $status (see $LOG)." >&2
fi
exit "$status"
