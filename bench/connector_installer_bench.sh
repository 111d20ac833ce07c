#!/usr/bin/env bash
# The Connector installer's signature check and script run against minisign -V and sh of the same
# 1 MiB signed script, medians of many rounds in one run (first argument, default 41). Goal: at
# most 1.3 times the reference.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRELON_BUILD_BENCH=ON \
    -DKESTRELON_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target kestrelon-connector-installer-bench -j4 >/dev/null
build-bench/bench/kestrelon-connector-installer-bench "${1:-41}"
