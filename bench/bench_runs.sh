# Sourced by the bench scripts that build one program in Release and repeat it, reading ratios
# from each run.

# Usage: build_bench_program <target>: configures build-bench and builds the target in it.
build_bench_program() {
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRELON_BUILD_BENCH=ON \
        -DKESTRELON_BUILD_TESTS=OFF >/dev/null
    cmake --build build-bench --target "$1" >/dev/null
}

# Usage: ratio_summary <name> <goal> <ratio>...: prints min, median and max of the ratios and
# whether the median meets the goal.
ratio_summary() {
    printf '%s\n' "${@:3}" | sort -g | awk -v name="$1" -v goal="$2" '
        { a[NR] = $1 }
        END {
            m = a[int((NR + 1) / 2)]
            printf "%s over %d runs: min %.2fx median %.2fx max %.2fx (goal <= %sx: %s)\n",
                name, NR, a[1], m, a[NR], goal, m <= goal ? "met" : "MISSED"
        }'
}
