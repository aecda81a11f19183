#!/usr/bin/env bash
# Makes the Windows program and its installer (scripts/olvane.sh windows, with the test suites), then tests
# them under Wine: the staged olvane.exe alone, the installer in a fresh prefix, and the core suites.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
start=$SECONDS
# The private source lists the build fetches Debian's sources with, from crafted apt folders.
bash "$ROOT/tests/windows/private_sources_test.sh"
OLVANE_WINDOWS_TESTS=ON "$ROOT/scripts/olvane.sh" windows
echo "21-windows-program: the Windows program and its installer were made in $((SECONDS - start)) s"
setup=$(ls "$ROOT"/build-windows/Olvane-*-setup.exe)
bash "$ROOT/tests/windows/program_test.sh" "$ROOT/build-windows/stage"
bash "$ROOT/tests/windows/installer_test.sh" "$setup" "$ROOT/build-windows/stage"
bash "$ROOT/tests/windows/service_test.sh" "$setup"
bash "$ROOT/tests/windows/suites_test.sh" "$ROOT/build-windows/build"
echo "21-windows-program: passed in $((SECONDS - start)) s"
