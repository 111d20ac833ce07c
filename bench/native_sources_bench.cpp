// The two native turn sources against a tool reading the same data in the same run:
//   the Kiro transcript scan over a generated sessions tree (about 100 MiB; KESTRELON_BENCH_KIRO_MIB
//   changes it) against `jq -c .payload` over the same files (target: at most 1.5x jq);
//   read_qwenwork_database over a generated database (200,000 messages; KESTRELON_BENCH_QWENWORK_MESSAGES
//   changes it) against the sqlite3 shell running the same two queries, output to /dev/null, in
//   turns over KESTRELON_BENCH_QWENWORK_ROUNDS rounds (5), medians compared (target: at most 1.5x
//   the shell). The growth of the peak resident size during the database read is
//   reported beside it: it follows the kept fields, not the size of the `data` texts.

#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/engine/turn_metric_state.hpp"
#include "kestrelon/engine/turn_metrics.hpp"
#include "kestrelon/native/kiro_sessions.hpp"
#include "kestrelon/native/qwenwork_database.hpp"
#include "kestrelon/platform/process.hpp"

using namespace kestrelon;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kNowMs = 1'765'000'000'000;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string filler(std::mt19937& random, std::size_t size) {
    static const std::vector<std::string> kWords{"fn",
                                                 "main()",
                                                 "{",
                                                 "let",
                                                 "value",
                                                 "=",
                                                 "compute(input);",
                                                 "println!(\"{value}\");",
                                                 "}\n",
                                                 "//",
                                                 "tool",
                                                 "output",
                                                 "src/lib.rs:42:7",
                                                 "ok"};
    std::string text;
    while (text.size() < size) {
        text += kWords[random() % kWords.size()];
        text += ' ';
    }
    return text;
}

std::string iso(std::int64_t ms) {
    const std::time_t seconds = ms / 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
    return text;
}

// One Kiro turn: its start, a few messages and tool results with bulk text, the usage summary and
// the end.
std::string kiro_turn(std::mt19937& random, const std::string& id, std::int64_t at) {
    std::string text;
    auto add = [&](std::int64_t when, json payload) {
        payload["executionId"] = id;
        text += json{{"timestamp", iso(when)}, {"payload", std::move(payload)}}.dump();
        text += '\n';
    };
    add(at, {{"type", "turn_start"}, {"prompt", filler(random, 300)}});
    for (int step = 0; step < 4; ++step)
        add(at + 1000 * step, {{"type", step % 2 == 0 ? "assistant_message" : "tool_result"},
                               {"content", filler(random, 1500)}});
    add(at + 9000, {{"type", "usage_summary"},
                    {"status", "success"},
                    {"elapsedTime", 9000},
                    {"requestIds", {"r1", "r2", "r3"}},
                    {"promptTurnSummaries", {{{"unit", "credit"}, {"usage", 0.25}}}}});
    add(at + 9500, {{"type", "turn_end"}, {"stopReason", "end_turn"}});
    return text;
}

struct KiroTree {
    fs::path home;
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
    std::size_t turns = 0;
};

KiroTree write_kiro_tree(const fs::path& home, std::uint64_t total_bytes) {
    KiroTree tree{home};
    std::mt19937 random(7);
    constexpr int kGroups = 20;
    constexpr int kSessionsPerGroup = 10;
    const std::uint64_t per_file = total_bytes / (kGroups * kSessionsPerGroup);
    for (int group = 0; group < kGroups; ++group) {
        for (int session = 0; session < kSessionsPerGroup; ++session) {
            const auto folder =
                home / "sessions" / ("g" + std::to_string(group)) / ("s" + std::to_string(session));
            fs::create_directories(folder);
            std::ofstream(folder / "session.json") << R"({"modelId":"claude-sonnet"})";
            std::string text;
            for (int turn = 0; text.size() < per_file; ++turn, ++tree.turns)
                text += kiro_turn(random, "t" + std::to_string(turn), kNowMs - 3'600'000 + turn * 10'000);
            const auto path = folder / "messages.jsonl";
            std::ofstream(path, std::ios::binary) << text;
            tree.files.push_back(path);
            tree.bytes += text.size();
        }
    }
    return tree;
}

void KiroScanAgainstJq(benchmark::State& state) {
    const auto home = fs::temp_directory_path() / ("kestrelon-kiro-bench-" + std::to_string(::getpid()));
    fs::remove_all(home);
    const auto tree = write_kiro_tree(home, env_number("KESTRELON_BENCH_KIRO_MIB", 100) * 1024 * 1024);
    for (auto _ : state) {
        platform::ProcessSpec jq{.program = "/usr/bin/jq", .arguments = {"-c", ".payload"}};
        for (const auto& file : tree.files)
            jq.arguments.push_back(file.string());
        const auto jq_start = Clock::now();
        auto ran = platform::system_process_runner().run(jq, {.deadline = std::chrono::minutes(10)});
        const double jq_seconds = seconds_since(jq_start);
        if (!ran || ran->status.code != 0)
            state.SkipWithError("jq failed");

        const auto scan_start = Clock::now();
        auto scan = native::scan_kiro_sessions(home, kNowMs);
        const double scan_seconds = seconds_since(scan_start);
        if (!scan || scan->records.size() != tree.turns)
            state.SkipWithError("the scan did not find every turn");

        state.SetIterationTime(scan_seconds);
        state.counters["transcripts_MiB"] = static_cast<double>(tree.bytes) / (1024.0 * 1024.0);
        state.counters["jq_s"] = jq_seconds;
        state.counters["scan_s"] = scan_seconds;
        state.counters["scan_per_jq"] = scan_seconds / jq_seconds;
    }
    fs::remove_all(home);
}
BENCHMARK(KiroScanAgainstJq)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string_view(field).size()));
    }
    return 0;
}

// The Kiro reader follows each transcript with a cursor: after the first read of the tree, a read
// after 1 MiB was appended (spread over ten transcripts) costs what was appended (target: at most
// 1/20 of the first read).
void KiroReadAfterAppend(benchmark::State& state) {
    const auto home = fs::temp_directory_path() / ("kestrelon-kiro-append-" + std::to_string(::getpid()));
    fs::remove_all(home);
    const auto tree = write_kiro_tree(home, env_number("KESTRELON_BENCH_KIRO_MIB", 100) * 1024 * 1024);
    for (auto _ : state) {
        native::KiroSessionReader reader;
        const auto first_start = Clock::now();
        auto first = reader.scan(home, kNowMs);
        const double first_seconds = seconds_since(first_start);

        std::mt19937 random(11);
        std::uint64_t appended = 0;
        std::size_t new_turns = 0;
        for (std::size_t index = 0; appended < 1024 * 1024; ++index) {
            std::string text;
            while (text.size() < 1024 * 1024 / 10)
                text += kiro_turn(random, "n" + std::to_string(new_turns++), kNowMs - 120'000);
            std::ofstream(tree.files[index % tree.files.size()], std::ios::binary | std::ios::app) << text;
            appended += text.size();
        }
        const auto next_start = Clock::now();
        auto next = reader.scan(home, kNowMs);
        const double next_seconds = seconds_since(next_start);
        if (!first || !next || next->records.size() != new_turns)
            state.SkipWithError("the read after the append did not find the new turns");

        state.SetIterationTime(next_seconds);
        state.counters["first_read_s"] = first_seconds;
        state.counters["read_after_1MiB_s"] = next_seconds;
        state.counters["after_per_first"] = next_seconds / first_seconds;
    }
    fs::remove_all(home);
}
BENCHMARK(KiroReadAfterAppend)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A turn-metrics read over Codex, Claude Code and Kiro trees that each hold a transcript with a
// 1 GiB line (a hole in a sparse file, so it costs no disk) appended after the baseline. The peak
// resident size of the read stays at its buffers and the line cap (target: under 64 MiB).
void ReadOverAGibibyteLine(benchmark::State& state) {
    const auto home = fs::temp_directory_path() / ("kestrelon-gib-line-" + std::to_string(::getpid()));
    fs::remove_all(home);
    const std::vector<fs::path> logs{home / ".codex/sessions/2025/12/01/rollout-a.jsonl",
                                     home / ".claude/projects/-w/s.jsonl",
                                     home / ".kiro/sessions/g/s/messages.jsonl"};
    for (const auto& path : logs) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "{}\n";
    }
    platform::Environment environment({{"HOME", home.string()}});
    engine::TurnMetricState turn_state(environment, platform::system_clock());
    const json all{{"providerIds", {"codex", "claude_code", "kiro"}}};
    (void)engine::read_turn_metrics(turn_state, all);
    for (const auto& path : logs) {
        std::filesystem::resize_file(path, fs::file_size(path) + (1ULL << 30));
        std::ofstream(path, std::ios::app) << "\n{}\n";
    }
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kib("VmHWM:");
        const auto start = Clock::now();
        auto read = engine::read_turn_metrics(turn_state, all);
        const double read_seconds = seconds_since(start);
        const long after = status_kib("VmHWM:");
        if (!read)
            state.SkipWithError("the read failed");
        state.SetIterationTime(read_seconds);
        state.counters["peak_rss_rise_MiB"] = static_cast<double>(after - before) / 1024.0;
        state.counters["read_s"] = read_seconds;
    }
    fs::remove_all(home);
}
BENCHMARK(ReadOverAGibibyteLine)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A database shaped like QwenWork's: sessions, and per session turns of one prompt and three
// responses, each message's metadata a JSON text of a few hundred bytes.
std::uint64_t write_qwenwork_database(const fs::path& home, std::uint64_t messages) {
    const auto path = home / native::kQwenWorkDatabase;
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE session (id, parent_id);"
                 "CREATE TABLE message (id, session_id, time_created, data); BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO message VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr);
    std::mt19937 random(3);
    std::uint64_t written = 0;
    std::int64_t at = kNowMs - 30LL * 24 * 3'600'000;
    for (int session = 0; written < messages; ++session) {
        const std::string session_id = "ses_" + std::to_string(session);
        sqlite3_exec(db, ("INSERT INTO session VALUES ('" + session_id + "', NULL)").c_str(), nullptr,
                     nullptr, nullptr);
        for (int turn = 0; turn < 25 && written < messages; ++turn) {
            const std::string user_id = "msg_" + std::to_string(session) + "_" + std::to_string(turn) + "_u";
            auto add = [&](const std::string& id, const json& data) {
                const std::string text = data.dump();
                sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 2, session_id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(insert, 3, at);
                sqlite3_bind_text(insert, 4, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
                sqlite3_step(insert);
                sqlite3_reset(insert);
                ++written;
                at += 1000;
            };
            add(user_id, {{"role", "user"},
                          {"time", {{"created", at}}},
                          {"model", {{"providerID", "qwen"}, {"modelID", "qwen3-coder-plus"}}},
                          {"variant", "default"},
                          {"summary", {{"title", filler(random, 80)}}}});
            for (int response = 0; response < 3 && written < messages; ++response)
                add(user_id + "_a" + std::to_string(response),
                    {{"role", "assistant"},
                     {"parentID", user_id},
                     {"modelID", "qwen3-coder-plus"},
                     {"providerID", "qwen"},
                     {"mode", "build"},
                     {"path", {{"cwd", "/work/repo"}, {"root", "/work/repo"}}},
                     {"time", {{"created", at}, {"completed", at + 800}}},
                     {"finish", response == 2 ? "stop" : "tool-calls"},
                     {"cost", 0},
                     {"tokens",
                      {{"input", 1200 + response},
                       {"output", 300},
                       {"reasoning", 40},
                       {"cache", {{"read", 9000}, {"write", 0}}}}}});
        }
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return written;
}

void QwenWorkReadAgainstSqliteShell(benchmark::State& state) {
    const auto home = fs::temp_directory_path() / ("kestrelon-qwenwork-bench-" + std::to_string(::getpid()));
    fs::remove_all(home);
    const auto messages =
        write_qwenwork_database(home, env_number("KESTRELON_BENCH_QWENWORK_MESSAGES", 200'000));
    const auto database = home / native::kQwenWorkDatabase;
    // The shell and the read take turns, and each figure is the median of its rounds: on a shared
    // machine one round of each put the same build's ratio anywhere from 0.8 to 2.3.
    const auto rounds = std::max<std::uint64_t>(1, env_number("KESTRELON_BENCH_QWENWORK_ROUNDS", 5));
    for (auto _ : state) {
        platform::ProcessSpec shell{
            .program = "/usr/bin/sqlite3",
            .arguments = {"-readonly", database.string(),
                          "SELECT id,parent_id FROM session; SELECT id,session_id,data FROM message ORDER BY "
                          "time_created,id;"}};
        std::vector<double> shell_seconds;
        std::vector<double> read_seconds;
        // The peak grows in the first read; later ones find the room it left.
        long rss_growth_kib = 0;
        for (std::uint64_t round = 0; round < rounds; ++round) {
            const auto shell_start = Clock::now();
            auto ran = platform::system_process_runner().run(shell, {.deadline = std::chrono::minutes(10)});
            shell_seconds.push_back(seconds_since(shell_start));
            if (!ran || ran->status.code != 0)
                state.SkipWithError("sqlite3 failed");

            // Each read starts with the room of the one before given back to the system, as the
            // first read starts: otherwise the later reads would find their pages already mapped.
            ::malloc_trim(0);
            const long rss_before = peak_rss_kib();
            const auto read_start = Clock::now();
            auto data = native::read_qwenwork_database(home);
            read_seconds.push_back(seconds_since(read_start));
            if (round == 0)
                rss_growth_kib = peak_rss_kib() - rss_before;
            if (!data || data->turns.known_turn_keys.size() * 4 < messages - 4)
                state.SkipWithError("the read did not find every turn");
        }
        auto median = [](std::vector<double> values) {
            std::sort(values.begin(), values.end());
            const std::size_t middle = values.size() / 2;
            return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
        };
        const double shell_median = median(shell_seconds);
        const double read_median = median(read_seconds);

        state.SetIterationTime(read_median);
        state.counters["messages"] = static_cast<double>(messages);
        state.counters["database_MiB"] = static_cast<double>(fs::file_size(database)) / (1024.0 * 1024.0);
        state.counters["rounds"] = static_cast<double>(rounds);
        state.counters["sqlite3_s"] = shell_median;
        state.counters["read_s"] = read_median;
        state.counters["read_per_sqlite3"] = read_median / shell_median;
        state.counters["peak_rss_growth_MiB"] = static_cast<double>(rss_growth_kib) / 1024.0;
    }
    fs::remove_all(home);
}
BENCHMARK(QwenWorkReadAgainstSqliteShell)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
