#!/usr/bin/env bash
# The integration's three benchmarks against the real Secret Service, each run in a private session
# bus with a fresh unlocked keyring of its own (kestrelon-platform/tests/with_session_keyring.sh):
#   status: integration_status through the dispatcher against a bare read of the X-Token (goal 1.5x)
#   save:   save_connection against a bare write of the X-Token plus an atomic replace (goal 1.3x)
#   report: a whole Basic collection report against a bare POST of the same bytes to the same
#           loopback HTTPS server (goal 1.3x)
# Runs them in turn, `runs` times each (first argument, default 5) with `rounds` interleaved rounds
# each (second argument, default 50), prints every run, then each ratio's min, median and max.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
rounds=${2:-50}

source bench/bench_runs.sh
build_bench_program kestrelon-integration-bench
tool=build-bench/bench/kestrelon-integration-bench

status_ratios=()
save_ratios=()
report_ratios=()
for run in $(seq "$runs"); do
    for which in status save report; do
        echo "== run $run: $which"
        output=$(sh kestrelon-platform/tests/with_session_keyring.sh "$tool" "$which" "$rounds")
        printf '%s\n' "$output"
        ratio=$(printf '%s\n' "$output" | sed -n 's/^[a-z_]* \/ [^:]*: \([0-9.]*\)x .*/\1/p')
        case "$which" in
            status) status_ratios+=("$ratio") ;;
            save) save_ratios+=("$ratio") ;;
            report) report_ratios+=("$ratio") ;;
        esac
    done
done
ratio_summary integration_status 1.5 "${status_ratios[@]}"
ratio_summary save_connection 1.3 "${save_ratios[@]}"
ratio_summary report_basic_collection 1.3 "${report_ratios[@]}"
