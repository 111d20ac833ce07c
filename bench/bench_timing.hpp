#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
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

struct PairedMedians {
    double first = 0;
    double second = 0;
};

// Runs two steps in turn for `rounds` rounds after `warm_up_rounds` untimed ones, the one that goes
// first turning each round, and gives each step's median. A step gets the round's number and
// answers whether it went well; nothing when one did not.
template <typename First, typename Second>
std::optional<PairedMedians> interleaved_medians(int rounds, int warm_up_rounds, First&& first,
                                                 Second&& second) {
    std::vector<double> first_times;
    std::vector<double> second_times;
    bool fine = true;
    for (int round = 0; round < rounds + warm_up_rounds && fine; ++round) {
        const auto run_first = [&] { return milliseconds_of([&] { fine &= first(round); }); };
        const auto run_second = [&] { return milliseconds_of([&] { fine &= second(round); }); };
        double first_ms = 0;
        double second_ms = 0;
        if (round % 2 == 0) {
            first_ms = run_first();
            second_ms = run_second();
        } else {
            second_ms = run_second();
            first_ms = run_first();
        }
        if (round < warm_up_rounds)
            continue;
        first_times.push_back(first_ms);
        second_times.push_back(second_ms);
    }
    if (!fine)
        return std::nullopt;
    return PairedMedians{median(first_times), median(second_times)};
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
