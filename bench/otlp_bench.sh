#!/usr/bin/env bash
# The Basic collection request body through our encoder against libprotobuf serialising the same
# message (bench/otlp_bench.cpp):
#   5 snapshots and 200 turn groups: ours at most 1.1 times libprotobuf
#   50 snapshots and 2,000 turn groups: at most 11 times our own 5 and 200
# Runs it `runs` times (first argument, default 5) with `rounds` interleaved rounds each (second
# argument, default 200), prints every run, then each ratio's min, median and max.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
rounds=${2:-200}

source bench/bench_runs.sh
build_bench_program kestrelon-otlp-bench
tool=build-bench/bench/kestrelon-otlp-bench

reference_ratios=()
scale_ratios=()
for run in $(seq "$runs"); do
    echo "== run $run"
    output=$("$tool" "$rounds")
    printf '%s\n' "$output"
    reference_ratios+=("$(printf '%s\n' "$output" | sed -n 's/^encode \/ libprotobuf: \([0-9.]*\)x .*/\1/p')")
    scale_ratios+=("$(printf '%s\n' "$output" | sed -n 's/^large \/ small: \([0-9.]*\)x .*/\1/p')")
done
ratio_summary "encode / libprotobuf" 1.1 "${reference_ratios[@]}"
ratio_summary "large / small" 11 "${scale_ratios[@]}"
