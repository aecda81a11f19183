#!/usr/bin/env bash
# ThreadSanitizer build of the core suites, where threads meet: listeners, readers, the intake queue and
# pipeline, the database lock, the e-mail jobs, the settings holder, shutdown with threads alive, and the
# alerting policy (acknowledgements recorded and escalations sent on threads of their own). The suites are
# the tests labelled "tsan" (tests/CMakeLists.txt, OLVANE_TSAN_SUITES_*).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$ROOT/build-tsan
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
    -DOLVANE_SANITIZE=tsan -DOLVANE_BUILD_UI=OFF -DOLVANE_BUILD_BENCH=OFF -DOLVANE_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target intake_tests history_tests notify_tests platform_tests \
    alerting_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp"
# LateRowEmail starts its mail server through QProcess, whose clone() clang 14's ThreadSanitizer fails in
# (its own CHECK in tsan_rtl.cpp); the normal and the AddressSanitizer suites run it.
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" -L tsan -E 'LateRowEmail'
