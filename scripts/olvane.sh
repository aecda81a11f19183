#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program or the tests.
#   scripts/olvane.sh run    install, build and start Olvane
#   scripts/olvane.sh test   install, check the formatting, build, run clang-tidy and every test suite (normal,
#                            sanitizers, Windows side, fuzz)
#   scripts/olvane.sh build  install and build the normal configuration only
#   scripts/olvane.sh windows  install and make the Windows program and its installer in build-windows/
#                            (docs/WINDOWS.md)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)

# What building and running need. The normal build configures the test suites and benchmarks too (their
# options are on by default, and `test` runs them in the same build folder), so their libraries are here.
BUILD_PACKAGES=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-qpa-plugins
    libsqlite3-dev libsecret-1-dev libsystemd-dev libcanberra-dev libcanberra-pulse
    libgtest-dev libgmock-dev libbenchmark-dev
    ca-certificates fonts-dejavu-core
)

# What only `test` needs beyond that: the formatter, clang-tidy and the sanitizer build, the test servers,
# the Windows side under Wine, the Debian package checks, the relays, the Secret Service and the desktop.
TEST_PACKAGES=(
    git sqlite3
    clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14 llvm libc6-dbg
    python3 python3-aiosmtpd openssl
    g++-mingw-w64-x86-64 wine wine64
    libsecret-tools gnome-keyring dbus dbus-daemon
    lintian appstream desktop-file-utils mandoc libcap2-bin iproute2 rsyslog nftables file
    xvfb x11-utils dpkg-dev systemd
    openbox xdotool at-spi2-core python3-pyatspi python3-dbus python3-gi
    pulseaudio pulseaudio-utils
)

# What the Windows program needs beyond the build set: dpkg-dev unpacks the Debian source packages of Qt
# and SQLite, tcl generates the SQLite amalgamation, icoutils makes the .ico, nsis builds the installer.
WINDOWS_PACKAGES=(dpkg-dev tcl icoutils nsis g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64)

PACKAGES=("${BUILD_PACKAGES[@]}")

install_packages() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        if [ "$(id -u)" -ne 0 ]; then
            echo "Run as root to install the missing packages." >&2
            exit 1
        fi
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
}

configure_build() { # dir, extra cmake args...
    local dir=$1; shift
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
}

build_normal() {
    configure_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLVANE_WERROR=ON
}

run_ctest() { # dir, extra ctest args...
    local dir=$1; shift
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@"
}

case "${1:-}" in
run)
    install_packages
    build_normal
    # Installed and built as root, but the program is the desk user's: it runs as whoever called sudo, with
    # the right to port 514 (unless the Olvane service listens there, and the program attaches to it).
    if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
        if [ ! -S /run/olvaned/console.socket ]; then
            setcap cap_net_bind_service=+ep build/app/olvane
        fi
        uid=$(id -u "$SUDO_USER")
        exec runuser -u "$SUDO_USER" -- env XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-/run/user/$uid}" \
            DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-unix:path=/run/user/$uid/bus}" build/app/olvane
    fi
    exec build/app/olvane
    ;;
build)
    install_packages
    build_normal
    ;;
test)
    PACKAGES+=("${TEST_PACKAGES[@]}")
    install_packages
    scripts/check_format.sh
    build_normal
    scripts/check_tidy.sh build
    run_ctest build
    # Sanitizer build: clang with AddressSanitizer and UndefinedBehaviorSanitizer, also carrying the fuzzers.
    configure_build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
        -DOLVANE_SANITIZE=asan -DOLVANE_BUILD_FUZZ=ON -DOLVANE_BUILD_BENCH=OFF -DOLVANE_WERROR=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build-asan
    for step in scripts/ci.d/*.sh; do
        [ -e "$step" ] || continue
        echo "== $step"
        bash "$step"
    done
    echo "All test suites passed."
    ;;
windows)
    PACKAGES+=("${WINDOWS_PACKAGES[@]}")
    install_packages
    packaging/windows/build.sh
    ;;
*)
    echo "usage: $0 run|build|test|windows" >&2
    exit 2
    ;;
esac
