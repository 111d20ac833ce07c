#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, and runs every test; the desktop shell's end-to-end
# tests run from a Release build of their own beside it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Tests that need a real peer (the Codex CLI) fail instead of skipping when it is missing.
export KESTRELON_REQUIRE_REAL_PEERS=1

build_dir=${KESTRELON_TEST_BUILD_DIR:-build-test}
mkdir -p "$build_dir"

# The fuzz smoke (scripts/fuzz.sh: its own clang build, then every target for a short while) runs
# beside the build and the tests. It runs at a lower priority so that the tests' time limits are
# not eaten by it, in a session of its own so that it is stopped whole if this script stops early,
# and into a log that is shown once CTest has finished.
fuzz_log="$build_dir/fuzz-smoke.log"
KESTRELON_SKIP_SETUP=1 setsid nice -n 10 bash scripts/fuzz.sh "${KESTRELON_FUZZ_SECONDS:-30}" \
    >"$fuzz_log" 2>&1 &
fuzz_pid=$!

# The desktop shell's end-to-end tests run the real tray program under Xvfb. Chromium inside Qt's
# web engine does not run under AddressSanitizer, so they get a Release build of their own (with
# the shell's test copy that opens DevTools, the update test variables for the self-update test
# and the Connector download variable; a release configuration leaves all three off), made beside
# the sanitizer build. Warnings are errors in the sanitizer build; g++ 12 gives false -Wrestrict
# warnings at -O3, so not here.
e2e_dir=${KESTRELON_E2E_BUILD_DIR:-build-e2e}
e2e_log="$build_dir/e2e-build.log"
setsid bash -c '
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRELON_WERROR=OFF \
        -DKESTRELON_BUILD_TESTS=OFF -DKESTRELON_SHELL_TEST_HOOKS=ON -DKESTRELON_UPDATE_TEST_OVERRIDES=ON \
        -DKESTRELON_CONNECTOR_TEST_OVERRIDES=ON &&
    cmake --build "$1" -j "$(nproc)"' e2e-build "$e2e_dir" >"$e2e_log" 2>&1 &
e2e_build_pid=$!
trap 'kill -- "-$fuzz_pid" 2>/dev/null || true; kill -- "-$e2e_build_pid" 2>/dev/null || true' EXIT

cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DKESTRELON_WERROR=ON \
    -DKESTRELON_SANITIZE=ON \
    -DKESTRELON_BUILD_TESTS=ON
cmake --build "$build_dir" -j "$(nproc)"

ctest_status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300 || ctest_status=$?

e2e_status=0
if wait "$e2e_build_pid"; then
    ctest --test-dir "$e2e_dir" --output-on-failure -j 2 --timeout 300 || e2e_status=$?
    echo "Screenshots of the desktop windows: $e2e_dir/screenshots/"
else
    e2e_status=$?
    echo "FAILED: the end-to-end build (log: $e2e_log)"
    tail -n 50 "$e2e_log"
fi

fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?
trap - EXIT
echo
echo "Fuzz smoke (scripts/fuzz.sh, log: $fuzz_log):"
cat "$fuzz_log"

if [ "$ctest_status" -ne 0 ] || [ "$e2e_status" -ne 0 ] || [ "$fuzz_status" -ne 0 ]; then
    echo
    [ "$ctest_status" -eq 0 ] || echo "FAILED: the tests (ctest exit status $ctest_status)"
    [ "$e2e_status" -eq 0 ] || echo "FAILED: the desktop end-to-end tests (exit status $e2e_status)"
    [ "$fuzz_status" -eq 0 ] || echo "FAILED: the fuzz smoke (exit status $fuzz_status)"
    exit 1
fi
