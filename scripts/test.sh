#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Tests that need a real peer (the Codex CLI) fail instead of skipping when it is missing.
export KESTRELON_REQUIRE_REAL_PEERS=1

build_dir=${KESTRELON_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DKESTRELON_WERROR=ON \
    -DKESTRELON_SANITIZE=ON \
    -DKESTRELON_BUILD_TESTS=ON
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300
