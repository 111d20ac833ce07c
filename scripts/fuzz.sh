#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang-16, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every target at once for the given number of seconds
# (30 by default: the smoke that CI runs). Fails when any target crashes, leaks, hangs or
# cannot be built.
#
#   bash scripts/fuzz.sh                      # the 30-second smoke
#   bash scripts/fuzz.sh 600                  # a longer run of every target
#   bash scripts/fuzz.sh 600 engine_dispatch  # a longer run of some targets
#
# Each target keeps what it learnt in <build>/corpus/<target>, so later runs start from there;
# the committed seeds in fuzz/seeds/<target> are read on every run and never written, and the
# inputs in fuzz/regressions/<target> are run once each first. An input
# that fails is written to <build>/crashes/<target>/; run the target on that file to see it again:
#   build-fuzz/fuzz/<target> build-fuzz/crashes/<target>/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: bash scripts/fuzz.sh [seconds] [target...]" >&2
    exit 2
fi

if [ "${KESTRELON_SKIP_SETUP:-0}" != 1 ]; then
    bash scripts/setup.sh
fi

build_dir=${KESTRELON_FUZZ_BUILD_DIR:-build-fuzz}
mkdir -p "$build_dir"
build_log="$build_dir/build.log"

# -O1 runs the targets several times faster than -O0 and still reports exact lines; Debug keeps
# assertions (nlohmann's among them) switched on.
echo "fuzz: building the targets with clang++-16 in $build_dir (log: $build_log)"
if ! {
    cmake -S . -B "$build_dir" -G Ninja \
        -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_COMPILER=clang++-16 \
        -DCMAKE_CXX_FLAGS=-O1 \
        -DKESTRELON_WERROR=ON \
        -DKESTRELON_BUILD_TESTS=OFF \
        -DKESTRELON_BUILD_FUZZ=ON &&
        cmake --build "$build_dir" -j "$(nproc)"
} >"$build_log" 2>&1; then
    tail -n 40 "$build_log"
    echo "fuzz: FAILED: the targets did not build"
    exit 1
fi

if [ "$#" -gt 0 ]; then
    targets=("$@")
else
    mapfile -t targets <"$build_dir/fuzz/targets.txt"
fi

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then
    export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
fi

# A target still running when this script is stopped is stopped with it.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

echo "fuzz: running ${#targets[@]} targets for $seconds s each, all at once"
declare -A pids
for target in "${targets[@]}"; do
    binary="$build_dir/fuzz/$target"
    if [ ! -x "$binary" ] || [ ! -d "fuzz/seeds/$target" ]; then
        echo "fuzz: FAILED: no target or no seeds named $target" >&2
        exit 2
    fi
    mkdir -p "$build_dir/corpus/$target" "$build_dir/crashes/$target" "$build_dir/logs"
    # The inputs in fuzz/regressions/<target> (nesting 100,000 deep and the like) are too big to
    # be worth mutating, so they are run once each before the fuzzing starts. Up to 25 s for one
    # input leaves room for a machine busy with the tests; a real hang still shows.
    regressions=()
    if [ -d "fuzz/regressions/$target" ]; then
        regressions=("fuzz/regressions/$target"/*)
    fi
    {
        if [ "${#regressions[@]}" -gt 0 ]; then
            "$binary" -timeout=25 -rss_limit_mb=2048 -artifact_prefix="$build_dir/crashes/$target/" \
                "${regressions[@]}" || exit
        fi
        "$binary" \
            -max_total_time="$seconds" \
            -timeout=25 \
            -rss_limit_mb=2048 \
            -print_final_stats=1 \
            -artifact_prefix="$build_dir/crashes/$target/" \
            "$build_dir/corpus/$target" "fuzz/seeds/$target"
    } >"$build_dir/logs/$target.log" 2>&1 &
    pids[$target]=$!
done

failed=0
failed_names=()
for target in "${targets[@]}"; do
    log="$build_dir/logs/$target.log"
    if wait "${pids[$target]}"; then
        runs=$(sed -n 's/^Done \([0-9]*\) runs in .*/\1/p' "$log" | tail -n 1)
        echo "fuzz: $target: ok, ${runs:-?} runs"
        continue
    fi
    failed=$((failed + 1))
    failed_names+=("$target")
    echo "fuzz: $target: FAILED (log: $log)"
    grep -E '^==[0-9]+==ERROR|^SUMMARY:|runtime error:|^artifact_prefix|Test unit written to' "$log" |
        sed 's/^/    /' | head -n 12 || true
done

if [ "$failed" -gt 0 ]; then
    # Named again last, since a log's tail is often all that is shown of a run.
    echo "fuzz: FAILED: $failed of ${#targets[@]} targets found a problem: ${failed_names[*]}"
    exit 1
fi
echo "fuzz: passed: ${#targets[@]} targets, $seconds s each, no crash"
