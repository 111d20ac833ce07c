#!/usr/bin/env bash
# Memory and start-up of the tray program against a bare QtWebEngine program (four hidden views on a
# custom scheme, one page loaded), in the same run under Xvfb with a tray host: PSS summed over each
# program's own process tree once the (tray) page has loaded, again with every window opened once,
# and the time from start to that page loaded. The agent processes the program starts (the Codex
# app-server) are reported on lines of their own, outside the program's figures. Prints absolute
# figures and the ratios to the reference beside their goals.
#
#   bash bench/desktop_memory.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${KESTRELON_BENCH_BUILD_DIR:-build-bench-desktop}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRELON_WERROR=OFF -DKESTRELON_BUILD_TESTS=OFF \
    -DKESTRELON_BUILD_BENCH=ON -DKESTRELON_SHELL_TEST_HOOKS=ON >/dev/null
cmake --build "$build_dir" --target kestrelon-webengine-reference kestrelon-test-hooks-executable

# The web engine's sandbox cannot start as root; the benchmark's programs run without it.
exec node bench/desktop_memory.cjs "$build_dir/bench/kestrelon-webengine-reference" \
    "$build_dir/apps/desktop/test-hooks/kestrelon" "$PWD/.deps/npm" "${1:-3}"
