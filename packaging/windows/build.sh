#!/usr/bin/env bash
# Makes the Windows program on Debian 12: fetches Debian's qt6-base and sqlite3 source packages, cross-builds
# them once with mingw-w64 into a cache keyed by version and options, builds olvane.exe, stages it with the
# DLLs and plugins it loads, and packs the per-user installer with NSIS.
#   packaging/windows/build.sh [all|deps|program|installer|tests]
# Output: build-windows/stage/olvane.exe and build-windows/Olvane-<version>-setup.exe.
# OLVANE_WINDOWS_CACHE (default /var/cache/olvane-windows) holds sources and the built libraries.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CACHE=${OLVANE_WINDOWS_CACHE:-/var/cache/olvane-windows}
OUT=$ROOT/build-windows
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
TRIPLE=x86_64-w64-mingw32
# The machine is shared: never more than 8 compile jobs.
JOBS=${OLVANE_WINDOWS_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
QT_VERSION=6.4.2
QT_SOURCE_PACKAGE=qt6-base
QT_HOST_PATH=/usr
QT_HOST_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake

log() { echo "windows: $*"; }
die() { echo "windows: $*" >&2; exit 1; }

# Qt for Windows: the modules and plugins the program loads, nothing that would pull in a library Debian
# does not cross-build. Wintab headers are stripped from Debian's +dfsg source, so no tablet events. The
# DirectWrite 3 font database is built into Qt Gui only together with Direct2D, yet the windows plugin asks
# for it whenever directwrite3 is on: off, the plugin uses the GDI font database, Qt's default anyway.
# PCRE2 without its JIT: Qt keeps the JIT stack of each thread in a thread_local whose destructor, with
# mingw-w64's thread-local storage, runs on freed memory when a std::thread ends, and the program crashes.
QT_OPTIONS=(
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
    -DFEATURE_gui=ON -DFEATURE_widgets=ON -DFEATURE_network=ON -DFEATURE_testlib=ON
    -DFEATURE_schannel=ON -DFEATURE_openssl=OFF -DINPUT_openssl=no
    -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF
    -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_xml=OFF -DFEATURE_concurrent=OFF -DFEATURE_printsupport=OFF
    -DFEATURE_tabletevent=OFF -DFEATURE_icu=OFF -DFEATURE_glib=OFF -DFEATURE_pkg_config=OFF
    -DFEATURE_jpeg=OFF -DFEATURE_gif=ON -DFEATURE_png=ON
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_pcre2=OFF
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_doubleconversion=OFF
    -DFEATURE_zstd=OFF -DFEATURE_brotli=OFF
    -DCMAKE_C_FLAGS=-DPCRE2_DISABLE_JIT
)

# A private apt: the machine's own mirrors with deb-src lines, state and cache under $CACHE/apt, the
# machine's trusted keys. apt checks the Release signatures and the hashes of every file it fetches.
APT_DIR=$CACHE/apt
apt_private() { # apt-get|apt-cache, arguments...
    local tool=$1; shift
    "$tool" -o Dir::State="$APT_DIR/state" -o Dir::Cache="$APT_DIR/cache" \
        -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$APT_DIR/sources.list.d" \
        -o Debug::NoLocking=1 "$@"
}

write_private_sources() {
    rm -rf "$APT_DIR/sources.list.d"
    mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/state/lists/partial" "$APT_DIR/cache/archives/partial"
    # Each Debian archive once, as deb-src, however many of the machine's lists name it.
    bash "$ROOT/packaging/windows/private_sources.sh" /etc/apt >"$APT_DIR/sources.list.d/olvane-src.sources"
    [ -s "$APT_DIR/sources.list.d/olvane-src.sources" ] ||
        die "no Debian mirror found in /etc/apt/sources.list or /etc/apt/sources.list.d"
}

# fetch_source PACKAGE VERSION-PREFIX: leaves the unpacked source in $CACHE/src/PACKAGE-VERSION and prints
# that path. The unpacked tree is reused once it is complete.
fetch_source() {
    local pkg=$1 want=$2 version dir
    version=$(apt_private apt-cache showsrc "$pkg" 2>/dev/null | awk '/^Version:/ {print $2}' | grep "^$want" | sort -V | tail -1)
    [ -n "$version" ] || die "source package $pkg $want not found on the mirror"
    dir=$CACHE/src/$pkg-$version
    if [ ! -e "$dir/.unpacked" ]; then
        rm -rf "$dir" "$CACHE/src/download-$pkg"
        mkdir -p "$CACHE/src/download-$pkg"
        # apt downloads as its own unprivileged user where it can.
        chown _apt "$CACHE/src/download-$pkg" "$APT_DIR/cache/archives/partial" 2>/dev/null || true
        (cd "$CACHE/src/download-$pkg" && apt_private apt-get source --download-only -qq "$pkg=$version" >&2) ||
            die "could not fetch the source package $pkg $version"
        # dpkg-source checks the sizes and hashes the .dsc lists; apt checked the .dsc against the signed index.
        dpkg-source -x "$CACHE/src/download-$pkg/${pkg}_${version#*:}.dsc" "$dir" >&2 ||
            die "could not unpack $pkg $version"
        touch "$dir/.unpacked"
    fi
    echo "$dir"
}

fetch_sources() {
    write_private_sources
    log "updating the private source lists"
    apt_private apt-get update -qq || die "apt-get update with the private source lists failed"
    QT_SRC=$(fetch_source "$QT_SOURCE_PACKAGE" "$QT_VERSION")
    SQLITE_SRC=$(fetch_source sqlite3 "3.")
    log "Qt source: $QT_SRC"
    log "SQLite source: $SQLITE_SRC"
}

# The cache key: source version, options, toolchain file and compiler version.
key_of() { # name, extra text...
    local name=$1; shift
    { printf '%s\n' "$@"; cat "$TOOLCHAIN"; "$TRIPLE-g++-posix" --version | head -1; } | sha256sum | cut -c1-12
}

qt_prefix() {
    local key
    key=$(key_of qt "$(basename "$QT_SRC")" "${QT_OPTIONS[@]}")
    QT_PREFIX=$CACHE/qt-$QT_VERSION-$key
    QT_KEY=$key
}

build_qt() {
    qt_prefix
    local key=$QT_KEY
    if [ -e "$QT_PREFIX/.complete" ]; then
        log "reusing Qt $QT_VERSION in $QT_PREFIX"
        return
    fi
    local bld=$CACHE/build-qt-$key start=$SECONDS
    log "building Qt $QT_VERSION for Windows into $QT_PREFIX with $JOBS jobs (log: $bld.log)"
    rm -rf "$QT_PREFIX"
    mkdir -p "$bld"
    if ! { cmake -S "$QT_SRC" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
        -DCMAKE_INSTALL_PREFIX="$QT_PREFIX" -DQT_HOST_PATH="$QT_HOST_PATH" \
        -DQT_HOST_PATH_CMAKE_DIR="$QT_HOST_CMAKE_DIR" "${QT_OPTIONS[@]}" &&
        cmake --build "$bld" -j "$JOBS" && cmake --install "$bld"; } >"$bld.log" 2>&1; then
        tail -40 "$bld.log" >&2
        die "the Qt build failed (log: $bld.log)"
    fi
    touch "$QT_PREFIX/.complete"
    rm -rf "$bld"
    log "Qt built in $((SECONDS - start)) s"
}

# SQLite as a static library: the amalgamation is generated on the build machine by the source's own
# configure and tcl scripts, then compiled with the cross compiler.
SQLITE_CFLAGS=(-O2 -DSQLITE_THREADSAFE=1 -DSQLITE_DEFAULT_MEMSTATUS=0 -DSQLITE_ENABLE_COLUMN_METADATA
    -DSQLITE_SECURE_DELETE -DSQLITE_MAX_DEFAULT_PAGE_SIZE=32768)
build_sqlite() {
    local key
    key=$(key_of sqlite "$(basename "$SQLITE_SRC")" "${SQLITE_CFLAGS[@]}")
    SQLITE_PREFIX=$CACHE/sqlite-$(basename "$SQLITE_SRC" | sed 's/^sqlite3-//')-$key
    if [ -e "$SQLITE_PREFIX/.complete" ]; then
        log "reusing SQLite in $SQLITE_PREFIX"
        return
    fi
    command -v tclsh >/dev/null || die "tclsh is missing (package tcl): the SQLite amalgamation needs it"
    local bld=$CACHE/build-sqlite-$key
    log "building SQLite for Windows into $SQLITE_PREFIX (log: $bld.log)"
    rm -rf "$bld" "$SQLITE_PREFIX"
    mkdir -p "$bld" "$SQLITE_PREFIX/include" "$SQLITE_PREFIX/lib"
    if ! (cd "$bld" && "$SQLITE_SRC/configure" --disable-tcl >/dev/null && make -j "$JOBS" sqlite3.c &&
        "$TRIPLE-gcc-posix" "${SQLITE_CFLAGS[@]}" -c sqlite3.c -o sqlite3.o &&
        "$TRIPLE-gcc-ar-posix" rcs "$SQLITE_PREFIX/lib/libsqlite3.a" sqlite3.o &&
        cp sqlite3.h sqlite3ext.h "$SQLITE_PREFIX/include/") >"$bld.log" 2>&1; then
        tail -30 "$bld.log" >&2
        die "the SQLite build failed (log: $bld.log)"
    fi
    touch "$SQLITE_PREFIX/.complete"
    rm -rf "$bld"
}

# GoogleTest for the suites under Wine, from the sources Debian's libgtest-dev ships.
GTEST_SRC=/usr/src/googletest
build_gtest() {
    local key version
    version=$(dpkg-query -W -f='${Version}' libgtest-dev 2>/dev/null) || die "libgtest-dev is missing"
    key=$(key_of gtest "$version")
    GTEST_PREFIX=$CACHE/gtest-$version-$key
    if [ -e "$GTEST_PREFIX/.complete" ]; then
        log "reusing GoogleTest in $GTEST_PREFIX"
        return
    fi
    local bld=$CACHE/build-gtest-$key
    log "building GoogleTest for Windows into $GTEST_PREFIX (log: $bld.log)"
    rm -rf "$bld" "$GTEST_PREFIX"
    if ! { cmake -S "$GTEST_SRC" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$GTEST_PREFIX" -DBUILD_GMOCK=ON \
        -Dgtest_disable_pthreads=OFF && cmake --build "$bld" -j "$JOBS" && cmake --install "$bld"; } \
        >"$bld.log" 2>&1; then
        tail -30 "$bld.log" >&2
        die "the GoogleTest build failed (log: $bld.log)"
    fi
    touch "$GTEST_PREFIX/.complete"
    rm -rf "$bld"
}

# OLVANE_WINDOWS_TESTS=ON also builds the test suites in the same build folder.
TESTS=${OLVANE_WINDOWS_TESTS:-OFF}
BUILD=$OUT/build
build_program() {
    local prefixes="$QT_PREFIX;$SQLITE_PREFIX" discovery=()
    # The suites are listed when they run under Wine, not while building.
    [ "$TESTS" = ON ] && prefixes="$prefixes;$GTEST_PREFIX" discovery=(-DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST)
    # A build folder made against other libraries starts again: CMake keeps the paths it found first.
    if [ -e "$BUILD" ] && [ "$(cat "$BUILD/.olvane-prefixes" 2>/dev/null)" != "$prefixes" ]; then
        log "the libraries changed: starting $BUILD again"
        rm -rf "$BUILD"
    fi
    mkdir -p "$BUILD"
    echo "$prefixes" >"$BUILD/.olvane-prefixes"
    log "building olvane.exe in $BUILD (tests: $TESTS)"
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$prefixes" -DQT_HOST_PATH="$QT_HOST_PATH" \
        -DQT_HOST_PATH_CMAKE_DIR="$QT_HOST_CMAKE_DIR" -DOLVANE_WERROR=ON \
        -DOLVANE_BUILD_TESTS="$TESTS" -DOLVANE_BUILD_BENCH=OFF -DOLVANE_BUILD_FUZZ=OFF "${discovery[@]}" \
        >"$OUT/configure.log" 2>&1 || {
        tail -40 "$OUT/configure.log" >&2
        die "configuring the Windows build failed (log: $OUT/configure.log)"
    }
    cmake --build "$BUILD" -j "$JOBS"
}

# The DLLs and plugins olvane.exe loads, in the layout Qt looks for next to the program. The import check
# below proves the DLL list complete; plugins are loaded by name at run time, so the Wine test proves those.
MINGW_RUNTIME_DIRS=("/usr/lib/gcc/$TRIPLE/$("$TRIPLE-g++-posix" -dumpversion)" "/usr/$TRIPLE/lib")
MINGW_RUNTIME_DLLS=(libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
QT_DLLS=(Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll Qt6Network.dll)
# platforms/qoffscreen.dll lets the installed program run without a display (the tests under Wine).
QT_PLUGINS=(platforms/qwindows.dll platforms/qoffscreen.dll styles/qwindowsvistastyle.dll
    tls/qschannelbackend.dll)
STAGE=$OUT/stage

find_runtime_dll() {
    local d
    for d in "${MINGW_RUNTIME_DIRS[@]}"; do
        [ -e "$d/$1" ] && { echo "$d/$1"; return; }
    done
    die "the mingw-w64 runtime $1 was not found in ${MINGW_RUNTIME_DIRS[*]}"
}

# Every DLL that a staged binary imports must be staged or be part of Windows.
check_imports() {
    local f dll missing=0
    while IFS= read -r -d '' f; do
        while read -r dll; do
            [ -e "$STAGE/$dll" ] && continue
            # Names are matched without case, as Windows does.
            [ -n "$(find "$STAGE" -maxdepth 1 -iname "$dll" -print -quit)" ] && continue
            case "${dll,,}" in
            api-ms-win-*|advapi32.dll|bcrypt.dll|comdlg32.dll|crypt32.dll|d3d9.dll|d3d11.dll|d3d12.dll|dwmapi.dll|\
dwrite.dll|dxgi.dll|gdi32.dll|imm32.dll|iphlpapi.dll|kernel32.dll|msvcrt.dll|mpr.dll|netapi32.dll|ncrypt.dll|\
ole32.dll|oleaut32.dll|secur32.dll|setupapi.dll|shcore.dll|shell32.dll|shlwapi.dll|user32.dll|userenv.dll|\
uxtheme.dll|version.dll|winmm.dll|ws2_32.dll|wtsapi32.dll|authz.dll|dnsapi.dll|winhttp.dll|wininet.dll|\
comctl32.dll|normaliz.dll|rpcrt4.dll|dbghelp.dll|ntdll.dll) ;;
            *) echo "windows: $(basename "$f") imports $dll, which is not staged" >&2; missing=1 ;;
            esac
        done < <("$TRIPLE-objdump" -p "$f" | awk '/DLL Name:/ {print $3}')
    done < <(find "$STAGE" -iname '*.exe' -print0 -o -iname '*.dll' -print0)
    [ "$missing" -eq 0 ] || die "the stage is incomplete"
}

stage_program() {
    log "staging into $STAGE"
    rm -rf "$STAGE"
    mkdir -p "$STAGE"
    cp "$BUILD/app/olvane.exe" "$STAGE/"
    # The service of the all-users mode, from the same libraries and beside the same DLLs.
    cp "$BUILD/service/olvaned.exe" "$STAGE/"
    local f
    for f in "${MINGW_RUNTIME_DLLS[@]}"; do cp "$(find_runtime_dll "$f")" "$STAGE/"; done
    for f in "${QT_DLLS[@]}"; do cp "$QT_PREFIX/bin/$f" "$STAGE/"; done
    for f in "${QT_PLUGINS[@]}"; do
        mkdir -p "$STAGE/$(dirname "$f")"
        cp "$QT_PREFIX/plugins/$f" "$STAGE/$f"
    done
    "$TRIPLE-strip" --strip-unneeded "$STAGE"/*.exe "$STAGE"/*.dll "$STAGE"/*/*.dll
    check_imports
}

VERSION=$(sed -nE 's/^project\(Olvane VERSION ([0-9.]+).*/\1/p' "$ROOT/CMakeLists.txt")
INSTALLER=$OUT/Olvane-$VERSION-setup.exe
build_installer() {
    command -v makensis >/dev/null || die "makensis is missing (package nsis)"
    log "building $INSTALLER"
    rm -f "$INSTALLER"
    # The uninstaller removes exactly the staged files, deepest first, then the folders that are left empty.
    local list=$OUT/uninstall-files.nsh rel
    : >"$list"
    (cd "$STAGE" && find . -type f | sed 's|^\./||' | sort) | while read -r rel; do
        printf 'Delete "$INSTDIR\\%s"\n' "${rel//\//\\}" >>"$list"
    done
    (cd "$STAGE" && find . -mindepth 1 -type d | sed 's|^\./||' | sort -r) | while read -r rel; do
        printf 'RMDir "$INSTDIR\\%s"\n' "${rel//\//\\}" >>"$list"
    done
    local high=$((VERSION / 10000)) low=$((VERSION % 10000)) size_kb
    size_kb=$(du -sk "$STAGE" | cut -f1)
    makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$VERSION" -DVERSION_NUMERIC="$high.$low.0.0" \
        -DSTAGE="$STAGE" -DOUTFILE="$INSTALLER" -DICON="$BUILD/app/olvane.ico" -DFILELIST="$list" \
        -DESTIMATED_SIZE_KB="$size_kb" "$ROOT/packaging/windows/olvane.nsi" ||
        die "makensis failed"
    [ -s "$INSTALLER" ] || die "makensis made no installer"
    log "installer: $INSTALLER ($(stat -c %s "$INSTALLER") bytes)"
}

deps() {
    fetch_sources
    build_sqlite
    build_qt
    [ "$TESTS" = ON ] && build_gtest
    return 0
}

step=${1:-all}
mkdir -p "$CACHE" "$OUT"
# One build at a time per cache: a second run waits, then reuses what the first one built.
exec 9>"$CACHE/.lock"
flock 9
case "$step" in
deps) deps ;;
gtest) build_gtest ;;
qt-prefix) fetch_sources >/dev/null; qt_prefix; echo "$QT_PREFIX" ;;
program) deps; build_program; stage_program ;;
all) deps; build_program; stage_program; build_installer ;;
*) die "usage: $0 [all|deps|program]" ;;
esac
