// The cost of reading turn metrics from a log set shaped like real Codex and Claude Code logs
// (about 200 MiB over a few hundred files; KESTRELON_BENCH_LOG_MIB changes the size), measured
// against cat of the same files in the same run:
//   first read: every file is new after the baseline and is read whole (target: at most 2x cat);
//   incremental read: after 1 MiB was appended across the set (target: at most 1/50 of the first);
//   peak memory of the first read: what it adds to the resident set (target: about the read chunk
//   plus the longest line, not the size of the logs).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kestrelon/engine/engine.hpp"
#include "kestrelon/platform/process.hpp"

using namespace kestrelon;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Text as it stands inside a JSON string of a log: code and tool output with escaped quotes and
// line breaks.
std::string filler(std::mt19937& random, std::size_t size) {
    static const std::vector<std::string> kWords{"fn",
                                                 "main()",
                                                 "{",
                                                 "let",
                                                 "value",
                                                 "=",
                                                 "compute(input);",
                                                 "println!(\\\"{value}\\\");",
                                                 "}\\n",
                                                 "//",
                                                 "tool",
                                                 "output",
                                                 "src/lib.rs:42:7",
                                                 "warning:",
                                                 "unused",
                                                 "variable",
                                                 "ok"};
    std::string text;
    text.reserve(size + 32);
    while (text.size() < size) {
        text += kWords[random() % kWords.size()];
        text += ' ';
    }
    return text;
}

// One Codex turn: its context, a user message, a few large tool outputs and messages, a token
// count after each model call, and the completion.
std::string codex_turn(std::mt19937& random, int turn, std::size_t bulk) {
    const std::string id = "turn-" + std::to_string(turn);
    std::string text =
        R"({"timestamp":"2025-12-01T09:00:00.000Z","type":"turn_context","payload":{"turn_id":")" + id +
        R"(","cwd":"/work/repo","model":"gpt-5-codex","effort":"medium"}})"
        "\n";
    text +=
        R"({"timestamp":"2025-12-01T09:00:00.100Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
        filler(random, 400) + "\"}]}}\n";
    for (int call = 0; call < 3; ++call) {
        text +=
            R"({"timestamp":"2025-12-01T09:00:01.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"c)" +
            std::to_string(call) + R"(","output":")" + filler(random, bulk) + "\"}}\n";
        text +=
            R"({"timestamp":"2025-12-01T09:00:02.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":5000,"cached_input_tokens":4000,"output_tokens":300,"reasoning_output_tokens":100,"total_tokens":5300},"last_token_usage":{"input_tokens":1200,"cached_input_tokens":1000,"output_tokens":80,"reasoning_output_tokens":30,"total_tokens":1280},"model_context_window":272000}}})"
            "\n";
    }
    text +=
        R"({"timestamp":"2025-12-01T09:00:09.000Z","type":"event_msg","payload":{"type":"task_complete","turn_id":")" +
        id +
        R"(","duration_ms":9000}})"
        "\n";
    return text;
}

// One Claude Code turn: a prompt, replies with tool calls, tool results and the end of turn.
std::string claude_turn(std::mt19937& random, int turn, std::size_t bulk) {
    const std::string id = "msg_" + std::to_string(turn);
    std::string text =
        R"({"type":"user","entrypoint":"cli","timestamp":"2025-12-01T09:00:00.000Z","isSidechain":false,"message":{"role":"user","content":")" +
        filler(random, 300) + "\"}}\n";
    for (int call = 0; call < 3; ++call) {
        text +=
            R"({"type":"assistant","entrypoint":"cli","timestamp":"2025-12-01T09:00:01.000Z","message":{"id":")" +
            id + "-" + std::to_string(call) +
            R"(","model":"claude-sonnet-4-5","stop_reason":"tool_use","content":[{"type":"tool_use","name":"Read","input":{"file_path":"/work/repo/src/main.rs"}}],"usage":{"input_tokens":12,"cache_read_input_tokens":20000,"cache_creation_input_tokens":300,"output_tokens":90}}})"
            "\n";
        text +=
            R"({"type":"user","entrypoint":"cli","timestamp":"2025-12-01T09:00:02.000Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":")" +
            filler(random, bulk) + "\"}]}}\n";
    }
    text +=
        R"({"type":"assistant","entrypoint":"cli","timestamp":"2025-12-01T09:00:05.000Z","message":{"id":")" +
        id +
        R"(-end","model":"claude-sonnet-4-5","stop_reason":"end_turn","content":[{"type":"text","text":"Done."}],"usage":{"input_tokens":4,"output_tokens":40}}})"
        "\n";
    return text;
}

// A "Vm...:" figure of /proc/self/status in KiB, or nothing.
std::optional<long> status_kib(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key))
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return std::nullopt;
}

// How far `work` raises the peak resident set, in KiB. It runs in a child process so that nothing
// the benchmark itself holds counts: the child first runs `warm_up` (the same work on other state,
// so the code and libraries it needs are paged in again after the fork), hands its free heap back
// to the system, resets its peak to what it holds now and reports how far the peak rose.
std::optional<long> peak_growth_kib(const std::function<void()>& warm_up, const std::function<void()>& work) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        ::close(pipe_ends[0]);
        warm_up();
        ::malloc_trim(0);
        long growth = -1;
        std::ofstream("/proc/self/clear_refs") << "5";
        auto before = status_kib("VmHWM:");
        auto resident = status_kib("VmRSS:");
        // The reset worked when the peak came down to what is resident now.
        if (before && resident && *before <= *resident + 64) {
            work();
            if (auto after = status_kib("VmHWM:"))
                growth = *after - *resident;
        }
        (void)!::write(pipe_ends[1], &growth, sizeof growth);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    long growth = -1;
    const bool got = ::read(pipe_ends[0], &growth, sizeof growth) == sizeof growth;
    ::close(pipe_ends[0]);
    ::waitpid(child, nullptr, 0);
    if (!got || growth < 0)
        return std::nullopt;
    return growth;
}

struct LogSet {
    fs::path root;
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
    std::int64_t turns = 0;
    std::size_t longest_line = 0;
};

std::int64_t turns_in(const json& reply) {
    std::int64_t turns = 0;
    for (const auto& group : reply["groups"])
        turns += group["count"].get<std::int64_t>();
    return turns;
}

void append(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Writes about `total` bytes over `count` files, half Codex and half Claude Code.
void write_log_set(LogSet& set, std::uint64_t total, int count) {
    std::mt19937 random(7);
    const std::uint64_t per_file = total / static_cast<std::uint64_t>(count);
    for (int index = 0; index < count; ++index) {
        const bool codex = index % 2 == 0;
        const fs::path path =
            codex ? set.root / "codex/sessions/2025/12/01" / ("rollout-" + std::to_string(index) + ".jsonl")
                  : set.root / "claude/projects/-work-repo" / ("s" + std::to_string(index) + ".jsonl");
        std::string text =
            codex ? R"({"type":"session_meta","payload":{"originator":"codex_cli_rs","source":"cli"}})"
                    "\n"
                  : "";
        for (int turn = 0; text.size() < per_file; ++turn, ++set.turns)
            text += codex ? codex_turn(random, turn, 6000) : claude_turn(random, turn, 6000);
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            set.longest_line = std::max(set.longest_line, end - start);
            start = end + 1;
        }
        append(path, text);
        set.files.push_back(path);
        set.bytes += text.size();
    }
}

void TurnMetricsReadCostAgainstCat(benchmark::State& state) {
    const char* size_text = std::getenv("KESTRELON_BENCH_LOG_MIB");
    const std::uint64_t mib = size_text != nullptr ? std::strtoull(size_text, nullptr, 10) : 200;
    LogSet set{fs::temp_directory_path() / ("kestrelon-bench-" + std::to_string(::getpid()))};
    fs::remove_all(set.root);
    fs::create_directories(set.root / "codex/sessions");
    fs::create_directories(set.root / "claude/projects");

    engine::Engine engine(
        usage::ProviderRegistry{}, engine::PlatformInfo{"linux", "x86_64"},
        engine::EngineSeams{platform::Environment({{"CODEX_HOME", (set.root / "codex").string()},
                                                   {"CLAUDE_CONFIG_DIR", (set.root / "claude").string()}})});
    engine::Engine twin(
        usage::ProviderRegistry{}, engine::PlatformInfo{"linux", "x86_64"},
        engine::EngineSeams{platform::Environment({{"CODEX_HOME", (set.root / "codex").string()},
                                                   {"CLAUDE_CONFIG_DIR", (set.root / "claude").string()}})});
    const json both{{"providerIds", {"codex", "claude_code"}}};
    auto read = [&] { return engine::engine_dispatch(engine, {"turn.metrics.read", both, 0}); };
    auto twin_read = [&] { return engine::engine_dispatch(twin, {"turn.metrics.read", both, 0}); };
    // The baselines, before any file exists. The twin only warms up the memory probe.
    read();
    twin_read();
    write_log_set(set, mib * 1024 * 1024, 300);

    for (auto _ : state) {
        platform::ProcessSpec cat{.program = "/bin/cat"};
        for (const auto& file : set.files)
            cat.arguments.push_back(file.string());
        auto cat_start = Clock::now();
        auto catted = platform::system_process_runner().run(cat, {.deadline = std::chrono::minutes(5)});
        const double cat_seconds = seconds_since(cat_start);
        if (!catted || catted->status.code != 0)
            state.SkipWithError("cat failed");

        // The same first read once more in a child, whose engine is a copy of this one, for its memory.
        const auto peak_kib = peak_growth_kib([&] { (void)twin_read(); }, [&] { (void)read(); });

        auto first_start = Clock::now();
        auto first = read();
        const double first_seconds = seconds_since(first_start);
        if (!first.result || turns_in(*first.result) != set.turns)
            state.SkipWithError("the first read did not find every turn");
        (void)engine::engine_dispatch(engine,
                                      {"turn.metrics.ack", json{{"batchId", (*first.result)["batchId"]}}, 0});

        // 1 MiB of new turns spread over the set.
        std::mt19937 random(11);
        const std::size_t share = 1024 * 1024 / set.files.size();
        std::int64_t appended_turns = 0;
        for (std::size_t index = 0; index < set.files.size(); ++index) {
            const bool codex = index % 2 == 0;
            std::string text;
            for (int turn = 0; text.size() < share; ++turn, ++appended_turns)
                text += codex ? codex_turn(random, 1000 + turn, 300) : claude_turn(random, 1000 + turn, 300);
            append(set.files[index], text);
        }
        auto incremental_start = Clock::now();
        auto incremental = read();
        const double incremental_seconds = seconds_since(incremental_start);
        if (!incremental.result || turns_in(*incremental.result) != appended_turns)
            state.SkipWithError("the incremental read did not find every new turn");

        state.SetIterationTime(first_seconds);
        state.counters["log_MiB"] = static_cast<double>(set.bytes) / (1024.0 * 1024.0);
        state.counters["cat_s"] = cat_seconds;
        state.counters["first_read_s"] = first_seconds;
        state.counters["incremental_read_s"] = incremental_seconds;
        state.counters["first_per_cat"] = first_seconds / cat_seconds;
        state.counters["incremental_per_first"] = incremental_seconds / first_seconds;
        state.counters["longest_line_KiB"] = static_cast<double>(set.longest_line) / 1024.0;
        if (peak_kib)
            state.counters["first_read_peak_KiB"] = static_cast<double>(*peak_kib);
    }
    fs::remove_all(set.root);
}
BENCHMARK(TurnMetricsReadCostAgainstCat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
