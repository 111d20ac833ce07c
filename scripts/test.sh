#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, and runs every test.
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
trap 'kill -- "-$fuzz_pid" 2>/dev/null || true' EXIT

cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DKESTRELON_WERROR=ON \
    -DKESTRELON_SANITIZE=ON \
    -DKESTRELON_BUILD_TESTS=ON
cmake --build "$build_dir" -j "$(nproc)"

ctest_status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300 || ctest_status=$?

fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?
trap - EXIT
echo
echo "Fuzz smoke (scripts/fuzz.sh, log: $fuzz_log):"
cat "$fuzz_log"

if [ "$ctest_status" -ne 0 ] || [ "$fuzz_status" -ne 0 ]; then
    echo
    [ "$ctest_status" -eq 0 ] || echo "FAILED: the tests (ctest exit status $ctest_status)"
    [ "$fuzz_status" -eq 0 ] || echo "FAILED: the fuzz smoke (exit status $fuzz_status)"
    exit 1
fi
