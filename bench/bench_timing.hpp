#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

// What the benchmarks share: their medians, the time of one step, and a folder of their own that
// goes with them.
namespace kestrelon::bench {

// The middle value of the runs (the upper one of the two middles for an even count).
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Step>
double milliseconds_of(Step&& step) {
    const auto started = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

// A temporary folder removed with everything in it when the benchmark ends.
struct RemovedFolder {
    std::filesystem::path root;
    ~RemovedFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

}  // namespace kestrelon::bench
