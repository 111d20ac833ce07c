// How long Claude Code waits for its status line when `kestrelon capture-claude-status` is the
// command, next to the cheapest program there is. Both are started alternately by the same runner
// (kestrelon-bench-runner) in the same run, with the status JSON of a real turn on standard input and
// standard output read through a pipe, each in its own process group as Claude Code starts them. The
// hook finds a cache of the same observation with its account already, so it starts no Claude CLI,
// and there is no previous status line to run: what is measured is the hook's own cost.
//
//   kestrelon-hook-bench [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/status_cache.hpp"
#include "kestrelon/claude_code/status_line_capture.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/process.hpp"

#include "bench_timing.hpp"

namespace {

using kestrelon::bench::median;

namespace fs = std::filesystem;

constexpr double kGoalRatio = 5.0;
constexpr double kGoalMilliseconds = 10.0;
constexpr long kGoalMaxRssKib = 8 * 1024;

struct Sample {
    double milliseconds = 0;
    double cpu_milliseconds = 0;
    long max_rss_kib = 0;
    int exit_code = -1;
    std::string output;
};

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

struct Figures {
    double median = 0;
    double p90 = 0;
    double fastest = 0;
    double cpu_median = 0;
    long max_rss_kib = 0;
};

Figures figures_of(const std::vector<Sample>& samples) {
    std::vector<double> times;
    std::vector<double> cpu_times;
    Figures figures;
    for (const auto& sample : samples) {
        times.push_back(sample.milliseconds);
        cpu_times.push_back(sample.cpu_milliseconds);
        figures.max_rss_kib = std::max(figures.max_rss_kib, sample.max_rss_kib);
    }
    std::sort(times.begin(), times.end());
    figures.median = median(times);
    figures.p90 = times[(times.size() * 9) / 10];
    figures.fastest = times.front();
    figures.cpu_median = median(cpu_times);
    return figures;
}

struct Home {
    fs::path root;
    ~Home() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

int fail(const std::string& why) {
    std::fprintf(stderr, "kestrelon-hook-bench: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const fs::path status_file = KESTRELON_BENCH_STATUS_FILE;
    const std::string hook = KESTRELON_EXECUTABLE;

    char pattern[] = "/tmp/kestrelon-hook-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return fail("cannot make a temporary folder");
    const Home home{pattern};
    const auto config = home.root / ".claude";
    fs::create_directories(config);
    const auto cache_path = config / "kestrelon-status.json";

    // The cache a previous refresh of the same turn left behind, the account already known.
    auto text = kestrelon::platform::read_bounded(status_file, 1 << 20);
    if (!text)
        return fail(text.error().message);
    const auto status = nlohmann::json::parse(*text);
    auto prior = kestrelon::claude_code::record_status_capture(
        status, static_cast<std::uint64_t>(std::time(nullptr)), std::nullopt);
    prior.account_identity = kestrelon::claude_code::AccountIdentity{"bench@example.com", "Bench"};
    if (auto written = kestrelon::claude_code::write_status_cache(cache_path, prior); !written)
        return fail(written.error().text);
    const auto expected_line = kestrelon::claude_code::default_status_line_text(status);

    // Nothing of the caller's environment: no CLAUDE_BINARY, no configuration override.
    const int warm_up = 20;
    kestrelon::platform::ProcessSpec command{
        .program = KESTRELON_BENCH_RUNNER,
        .arguments = {std::to_string(warm_up + runs), status_file.string(), hook, "capture-claude-status",
                      "--", "/bin/true"},
        .stdout_mode = kestrelon::platform::StreamMode::Pipe,
        .stderr_mode = kestrelon::platform::StreamMode::Pipe,
        .environment =
            std::map<std::string, std::string>{{"HOME", home.root.string()}, {"PATH", "/usr/bin:/bin"}}};
    auto ran = kestrelon::platform::system_process_runner().run(
        command, {.deadline = std::chrono::minutes(30), .output_cap = 64 * 1024 * 1024});
    if (!ran)
        return fail(ran.error().message);
    if (ran->status.code != 0)
        return fail("the runner failed: " + ran->stderr_text);

    std::vector<Sample> hook_samples;
    std::vector<Sample> true_samples;
    std::istringstream lines(ran->stdout_text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        int round = 0;
        char which = 0;
        long long nanoseconds = 0;
        long long cpu_nanoseconds = 0;
        Sample sample;
        std::string hex;
        fields >> round >> which >> nanoseconds >> cpu_nanoseconds >> sample.max_rss_kib >>
            sample.exit_code >> hex;
        sample.milliseconds = static_cast<double>(nanoseconds) / 1e6;
        sample.cpu_milliseconds = static_cast<double>(cpu_nanoseconds) / 1e6;
        sample.output = from_hex(hex);
        if (which == 'a' && (sample.exit_code != 0 || sample.output != expected_line))
            return fail("the hook exited with " + std::to_string(sample.exit_code) + " and printed " +
                        sample.output);
        if (round < warm_up)
            continue;
        (which == 'a' ? hook_samples : true_samples).push_back(std::move(sample));
    }
    if (hook_samples.size() != static_cast<std::size_t>(runs) || true_samples.size() != hook_samples.size())
        return fail("the runner reported " + std::to_string(hook_samples.size()) + " runs");

    // Every run must have found the observation and its account in place, or a CLI lookup (which
    // could only fail here) would have cleared the account.
    auto after = kestrelon::claude_code::read_status_cache(cache_path);
    if (!after)
        return fail(after.error().text);
    if (after->capture_count != prior.capture_count + static_cast<std::uint64_t>(warm_up + runs) ||
        after->account_identity != prior.account_identity ||
        after->quota_observed_at != prior.quota_observed_at)
        return fail("the hook did not take the prior observation over");

    const auto hook_figures = figures_of(hook_samples);
    const auto true_figures = figures_of(true_samples);
    const double ratio = hook_figures.median / true_figures.median;
    std::printf("%d runs each, alternating, after %d warm-up rounds\n", runs, warm_up);
    std::printf("%-32s %10s %10s %10s %10s %12s\n", "program", "median ms", "p90 ms", "fastest ms", "CPU ms",
                "max RSS KiB");
    for (const auto& [name, figures] :
         {std::pair{"kestrelon capture-claude-status", hook_figures}, std::pair{"/bin/true", true_figures}})
        std::printf("%-32s %10.3f %10.3f %10.3f %10.3f %12ld\n", name, figures.median, figures.p90,
                    figures.fastest, figures.cpu_median, figures.max_rss_kib);
    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    std::printf("hook median / true median: %.2fx (goal <= %.0fx: %s); CPU time %.2fx\n", ratio, kGoalRatio,
                verdict(ratio <= kGoalRatio), hook_figures.cpu_median / true_figures.cpu_median);
    std::printf("hook median: %.3f ms (goal <= %.0f ms on an idle machine: %s)\n", hook_figures.median,
                kGoalMilliseconds, verdict(hook_figures.median <= kGoalMilliseconds));
    std::printf("hook max RSS: %ld KiB (goal <= %ld KiB: %s)\n", hook_figures.max_rss_kib, kGoalMaxRssKib,
                verdict(hook_figures.max_rss_kib <= kGoalMaxRssKib));
    return 0;
}
