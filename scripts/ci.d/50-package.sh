#!/usr/bin/env bash
# The Debian package: the desktop files validate, the install rules put everything in place, CPack builds
# olvane_*.deb from the normal build, lintian finds no error, the package installs with apt-get, the
# installed program runs as an unprivileged user in a private network namespace, listens on UDP and TCP 514
# and stores a datagram in a data folder of its user only, and a purge leaves nothing of the package behind
# (the user's data folder stays). lintian finds no hardening tag even at --pedantic --info; the maintainer
# scripts' failure paths (a failed upgrade, removal, deconfiguration) leave a program that can listen; the
# optional user unit passes systemd-analyze. The service comes off: its unit passes systemd-analyze, is not
# enabled, and olvane-service-setup (on a fresh /etc of its own, with a systemctl that only notes what it is
# asked) makes its user and groups, adds the operator, enables it and takes the desktop program's
# capability, which a reconfigure then leaves off, and gives it back at disable.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/olvane-package.XXXXXX")
NS=olv-deploy-pkg-$$
INSTALLED=
fail() { echo "50-package: $*" >&2; exit 1; }
cleanup() {
    if ip netns list 2>/dev/null | grep -qw "$NS"; then
        for pid in $(ip netns pids "$NS"); do kill "$pid" 2>/dev/null || true; done
        sleep 0.5
        ip netns del "$NS" 2>/dev/null || true
    fi
    # A step that failed after the install must not leave the package behind: the next run would refuse.
    if [ -n "$INSTALLED" ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq olvane >/dev/null 2>&1 || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

[ "$(id -u)" -eq 0 ] || fail "installing the package needs root"
for tool in cpack lintian appstreamcli desktop-file-validate mandoc dpkg-shlibdeps getcap runuser ip ss sqlite3 python3; do
    command -v "$tool" >/dev/null || fail "$tool is missing (see TEST_PACKAGES in scripts/olvane.sh)"
done
[ -x "$ROOT/build/app/olvane" ] || fail "build/app/olvane is missing (run the normal build)"
if dpkg-query -W -f='${Status}' olvane 2>/dev/null | grep -q "ok installed"; then
    fail "olvane is installed on this machine already; remove it first"
fi

echo "Reading the CMake presets"
(cd "$ROOT" && cmake --list-presets=all) | grep -q '"windows-msvc-release"' || fail "CMakePresets.json does not parse"

echo "Validating the desktop entry, the metainfo and the manual page"
desktop-file-validate "$ROOT/packaging/com.morrowell.Olvane.desktop"
appstreamcli validate --no-net "$ROOT/packaging/com.morrowell.Olvane.metainfo.xml"
# lintian checks the manual page's macros only; mandoc also its date and structure, warnings included.
for page in olvane.1 olvaned.8 olvane-service-setup.8; do
    mandoc -T lint -W warning "$ROOT/packaging/$page" || fail "mandoc -T lint finds fault with the manual page $page"
done

echo "Installing into a staging folder"
DESTDIR="$WORK/stage" cmake --install "$ROOT/build" --prefix /usr >/dev/null
for path in usr/bin/olvane usr/share/applications/com.morrowell.Olvane.desktop \
    usr/share/metainfo/com.morrowell.Olvane.metainfo.xml usr/share/icons/hicolor/scalable/apps/olvane.svg \
    usr/share/icons/hicolor/48x48/apps/olvane.png usr/share/icons/hicolor/256x256/apps/olvane.png \
    usr/share/doc/olvane/copyright usr/share/doc/olvane/changelog.gz usr/share/man/man1/olvane.1.gz \
    usr/share/doc/olvane/USER_GUIDE.md usr/share/doc/olvane/examples/olvane-relay.conf \
    usr/share/doc/olvane/examples/olvane-desk.nft usr/share/doc/olvane/examples/olvane-relay.service \
    usr/lib/systemd/user/olvane.service usr/bin/olvaned usr/lib/systemd/system/olvaned.service \
    usr/lib/sysusers.d/olvaned.conf usr/sbin/olvane-service-setup usr/share/man/man8/olvaned.8.gz \
    usr/share/man/man8/olvane-service-setup.8.gz; do
    [ -f "$WORK/stage/$path" ] || fail "cmake --install did not install /$path"
done
file "$WORK/stage/usr/share/icons/hicolor/48x48/apps/olvane.png" | grep -q "48 x 48" || fail "the 48 px icon is not 48 px"

echo "Building the package"
(cd "$ROOT/build" && cpack -G DEB -B "$WORK/deb" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log" >&2; fail "cpack failed"; }
DEB=$(ls "$WORK"/deb/olvane_*.deb)
echo "$(basename "$DEB"): $(stat -c %s "$DEB") bytes"
dpkg-deb -f "$DEB" Depends
dpkg-deb -f "$DEB" Recommends | grep -qw ca-certificates || fail "the package does not recommend ca-certificates"
status=0
lintian --fail-on error "$DEB" >"$WORK/lintian.log" 2>&1 || status=$?
grep -v "running with root privileges" "$WORK/lintian.log" | sed 's/^/  lintian: /' || true
[ "$status" -eq 0 ] || fail "lintian reports an error"
lintian --pedantic --info --tag-display-limit 0 "$DEB" >"$WORK/lintian-all.log" 2>&1 || true
if grep -E "hardening-no-" "$WORK/lintian-all.log"; then
    fail "lintian --pedantic --info reports the hardening tags above"
fi
grep -E '^[EWIPX]: ' "$WORK/lintian-all.log" | sed 's/^/  lintian --pedantic --info: /' || true

echo "Installing the package with apt-get"
cp "$DEB" "$WORK/"
(cd "$WORK" && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "./$(basename "$DEB")" >"$WORK/apt.log" 2>&1) ||
    { cat "$WORK/apt.log" >&2; fail "apt-get install failed"; }
INSTALLED=1
dpkg-query -L olvane >"$WORK/files"
getcap /usr/bin/olvane | grep -q cap_net_bind_service || fail "postinst did not grant cap_net_bind_service"

echo "The maintainer scripts' failure paths"
can_listen() { getcap /usr/bin/olvane | grep -q cap_net_bind_service; }
VERSION=$(dpkg-deb -f "$DEB" Version)
# dpkg's calls when the step after the old prerm fails: prerm ACTION, then postinst abort-ACTION.
for pair in "upgrade 999999|abort-upgrade 999999" "remove|abort-remove" \
    "deconfigure in-favour other-package 1.0|abort-deconfigure in-favour other-package 1.0"; do
    # shellcheck disable=SC2086
    /var/lib/dpkg/info/olvane.prerm ${pair%%|*}
    can_listen && fail "prerm ${pair%%|*} left the capability"
    # shellcheck disable=SC2086
    /var/lib/dpkg/info/olvane.postinst ${pair#*|}
    can_listen || fail "postinst ${pair#*|} did not grant the capability again"
    echo "  prerm ${pair%%|*}, postinst ${pair#*|}: can listen"
done
# A real failed upgrade: a newer package whose preinst fails, so dpkg rolls back to this one.
dpkg-deb -R "$DEB" "$WORK/broken"
sed -i "s/^Version: .*/Version: ${VERSION}.1/" "$WORK/broken/DEBIAN/control"
printf '#!/bin/sh\necho "olvane: this upgrade fails on purpose" >&2\nexit 1\n' >"$WORK/broken/DEBIAN/preinst"
chmod 755 "$WORK/broken/DEBIAN/preinst"
dpkg-deb -b "$WORK/broken" "$WORK/olvane-broken.deb" >/dev/null
if dpkg -i "$WORK/olvane-broken.deb" >"$WORK/broken.log" 2>&1; then
    fail "the upgrade meant to fail succeeded"
fi
[ "$(dpkg-query -W -f='${Version} ${Status}' olvane)" = "$VERSION install ok installed" ] ||
    fail "after the failed upgrade olvane is $(dpkg-query -W -f='${Version} ${Status}' olvane)"
can_listen || { cat "$WORK/broken.log" >&2; fail "after a failed upgrade the program can no longer listen on 514"; }
echo "  a failed upgrade leaves $VERSION installed and able to listen"

echo "The optional user unit"
[ -f /usr/lib/systemd/user/olvane.service ] || fail "the package did not install /usr/lib/systemd/user/olvane.service"
if command -v systemd-analyze >/dev/null; then
    mkdir -m 700 "$WORK/runtime"
    report=$(XDG_RUNTIME_DIR="$WORK/runtime" systemd-analyze --user --man=no verify /usr/lib/systemd/user/olvane.service 2>&1) ||
        { echo "$report" >&2; fail "systemd-analyze refuses olvane.service"; }
    [ -z "$report" ] || { echo "$report" >&2; fail "systemd-analyze warns about olvane.service"; }
    echo "  systemd-analyze verify: no remark"
fi
grep -qx "Restart=on-failure" /usr/lib/systemd/user/olvane.service || fail "olvane.service does not restart on failure"
[ -e /etc/systemd/user/graphical-session.target.wants/olvane.service ] && fail "the package enabled olvane.service"

echo "The service, installed off"
[ -e /etc/systemd/system/multi-user.target.wants/olvaned.service ] && fail "the package enabled olvaned.service"
report=$(systemd-analyze --man=no verify /usr/lib/systemd/system/olvaned.service 2>&1) ||
    { echo "$report" >&2; fail "systemd-analyze refuses olvaned.service"; }
[ -z "$report" ] || { echo "$report" >&2; fail "systemd-analyze warns about olvaned.service"; }
[ "$(runuser -u nobody -- env -i /usr/bin/olvaned --version)" = "olvaned 640318" ] ||
    fail "olvaned --version does not print its version"
mkdir -p "$WORK/setup/shim" "$WORK/setup/upper" "$WORK/setup/work"
cat >"$WORK/setup/shim/systemctl" <<'SHIM'
#!/bin/sh
# Notes the call; enable and disable change the link a real systemctl changes.
echo "$*" >>"$OLVANE_SYSTEMCTL_CALLS"
# A service that will not start.
if [ "$1" = enable ] && [ -n "${OLVANE_SYSTEMCTL_FAIL:-}" ]; then exit 1; fi
wants=/etc/systemd/system/multi-user.target.wants
case "$1" in
    enable) mkdir -p "$wants" && ln -sf /usr/lib/systemd/system/olvaned.service "$wants/olvaned.service" ;;
    disable) rm -f "$wants/olvaned.service" ;;
esac
SHIM
chmod 755 "$WORK/setup/shim/systemctl"
cat >"$WORK/setup/inside.sh" <<'INSIDE'
set -euo pipefail
setup=$1
fail() { echo "50-package: $*" >&2; exit 1; }
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$setup/upper,workdir=$setup/work" /etc
export PATH="$setup/shim:$PATH" OLVANE_SYSTEMCTL_CALLS=$setup/calls
useradd -M -s /usr/sbin/nologin olvane-desk1
if olvane-service-setup enable --operator olvane-nosuchuser 2>/dev/null; then fail "enable took a user who does not exist"; fi
[ ! -e "$setup/calls" ] && getcap /usr/bin/olvane | grep -q cap_net_bind_service || fail "a refused enable changed something"
if OLVANE_SYSTEMCTL_FAIL=1 olvane-service-setup enable --operator olvane-desk1 2>/dev/null; then
    fail "enable reported success for a service that did not start"
fi
getcap /usr/bin/olvane | grep -q cap_net_bind_service || fail "a service that did not start took the desktop program's capability"
olvane-service-setup enable --operator olvane-desk1
getent passwd olvaned >/dev/null || fail "enable made no user olvaned"
id -nG olvane-desk1 | grep -qw olvane-operators || fail "enable did not add the operator: $(id -nG olvane-desk1)"
id -nG olvaned | grep -qw olvane-operators || fail "the service's user is not in olvane-operators"
getcap /usr/bin/olvane | grep -q cap_net_bind_service && fail "enable left the desktop program its capability"
grep -qx "enable --now olvaned.service" "$setup/calls" || fail "enable did not enable and start olvaned.service: $(cat "$setup/calls")"
# An upgrade while the service is on: the desktop program stays without the capability.
/var/lib/dpkg/info/olvane.postinst configure
getcap /usr/bin/olvane | grep -q cap_net_bind_service && fail "postinst gave the capability back while the service is on"
olvane-service-setup disable
grep -qx "disable --now olvaned.service" "$setup/calls" || fail "disable did not stop and disable olvaned.service"
getcap /usr/bin/olvane | grep -q cap_net_bind_service || fail "disable did not give the desktop program its capability back"
INSIDE
unshare --mount bash "$WORK/setup/inside.sh" "$WORK/setup" || fail "olvane-service-setup does not do what it says"
getent passwd olvane-desk1 >/dev/null && fail "the setup test changed this machine's /etc"
echo "  olvane-service-setup enable and disable: the users and groups, the unit, the capability"

echo "The options of the installed program"
[ "$(runuser -u nobody -- env -i HOME=/nonexistent /usr/bin/olvane --version)" = "Olvane 640318" ] ||
    fail "olvane --version does not print its version"

echo "Starting the installed program as nobody in a private network namespace"
chmod 755 "$WORK"
DATA=$WORK/localappdata
mkdir -p "$DATA"
chown nobody:nogroup "$DATA"
ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
ip netns exec "$NS" runuser -u nobody -- env -i PATH=/usr/bin:/bin HOME="$DATA" LOCALAPPDATA="$DATA" \
    QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 /usr/bin/olvane >"$WORK/olvane.out" 2>&1 &
listening() {
    ip netns exec "$NS" ss -Hlunp "sport = :514" | grep -q '"olvane"' &&
        ip netns exec "$NS" ss -Hltnp "sport = :514" | grep -q '"olvane"'
}
for _ in $(seq 1 100); do listening && break; sleep 0.1; done
listening || { cat "$WORK/olvane.out" >&2; fail "the installed program does not listen on UDP and TCP 514"; }
PID=$(ip netns exec "$NS" ss -Hlunp "sport = :514" | sed -n 's/.*"olvane",pid=\([0-9]*\).*/\1/p' | head -1)
[ "$(ps -o user= -p "$PID")" = nobody ] || fail "the listener does not run as nobody"

HISTORY=$DATA/Morrowell/Olvane/Olvane_History.db
ip netns exec "$NS" python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(
    b"Emergency call blocked! Dialled:911 Usr:411:\"Package Test\" Extn:411:12:TDM:M1P2", ("127.0.0.1", 514))'
stored() { [ -f "$HISTORY" ] && [ "$(sqlite3 "file:$HISTORY?mode=ro" "SELECT user_name || '/' || dialed FROM emergency_events" 2>/dev/null)" = "Package Test/911" ]; }
for _ in $(seq 1 100); do stored && break; sleep 0.1; done
stored || fail "the datagram was not stored in $HISTORY"
[ "$(stat -c %a "$DATA/Morrowell/Olvane") $(stat -c %a "$HISTORY")" = "700 600" ] ||
    fail "the data folder and the history are not private: $(stat -c '%a %n' "$DATA/Morrowell/Olvane" "$HISTORY")"
echo "  stored: $(sqlite3 "file:$HISTORY?mode=ro" "SELECT received_at || ' ' || source_ip || ' ' || dialed FROM emergency_events")"
for pid in $(ip netns pids "$NS"); do kill "$pid" 2>/dev/null || true; done
for _ in $(seq 1 50); do [ -z "$(ip netns pids "$NS")" ] && break; sleep 0.1; done
ip netns del "$NS"

echo "Purging the package"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq olvane >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log" >&2; fail "purge failed"; }
INSTALLED=
dpkg-query -W -f='${Status}' olvane 2>/dev/null | grep -q "installed" && fail "olvane is still known to dpkg"
left=0
while read -r path; do
    case "$path" in /. | /usr | /usr/bin | /usr/share | /usr/share/*/) continue ;; esac
    # Shared folders (the icon theme, applications, man) stay; the package's own files and folders must go.
    if [ -e "$path" ] && { [ ! -d "$path" ] || [ "$path" = /usr/share/doc/olvane ]; }; then
        echo "  left behind: $path" >&2
        left=1
    fi
done <"$WORK/files"
[ "$left" -eq 0 ] || fail "the purge left files of the package behind"
[ -f "$HISTORY" ] || fail "the purge removed the user's data folder"
echo "50-package: passed ($(basename "$DEB"), $(stat -c %s "$DEB") bytes)"
