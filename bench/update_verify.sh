#!/usr/bin/env bash
# The updater's package check against the command-line tools, in the same run: a 50 MiB random
# package (KESTRELON_BENCH_PACKAGE_MIB) signed by a throwaway key, then alternately
#   ours:      kestrelon-update-verify (one pass: SHA-256 and BLAKE2b-512, then the signature)
#   reference: sha256sum and minisign -V of the same file
# five times each (first argument), printing each one's median and the ratio. Goal: ours at most
# 1.5 times the reference.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
mib=${KESTRELON_BENCH_PACKAGE_MIB:-50}

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRELON_BUILD_BENCH=ON \
    -DKESTRELON_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target kestrelon-update-verify >/dev/null
tool=build-bench/bench/kestrelon-update-verify

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/package.tar.gz"
minisign -G -W -p "$work/k.pub" -s "$work/k.key" </dev/null >/dev/null
minisign -S -s "$work/k.key" -m "$work/package.tar.gz" </dev/null >/dev/null
sha=$(sha256sum "$work/package.tar.gz" | cut -d' ' -f1)

seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}
ours=()
reference=()
for _ in $(seq "$runs"); do
    ours+=("$(seconds "$tool" "$work/package.tar.gz" "$work/k.pub" "$work/package.tar.gz.minisig" "$sha")")
    reference+=("$(seconds sh -c "sha256sum '$work/package.tar.gz' && minisign -Vq -p '$work/k.pub' -m '$work/package.tar.gz'")")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m_ours=$(median "${ours[@]}")
m_reference=$(median "${reference[@]}")
printf 'package_MiB=%s runs=%s\n' "$mib" "$runs"
printf 'ours_s=%.3f reference_s=%.3f ratio=%.2f (goal <= 1.5)\n' "$m_ours" "$m_reference" \
    "$(awk -v a="$m_ours" -v b="$m_reference" 'BEGIN { print a / b }')"
