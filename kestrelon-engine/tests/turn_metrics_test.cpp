#include "kestrelon/engine/turn_metrics.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/hostile_files.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::engine {
namespace {

using nlohmann::json;

std::string codex_turn(const std::string& id, const std::string& model = "gpt-5", int output_tokens = 7) {
    return R"({"timestamp":"2025-12-01T09:00:00Z","type":"turn_context","payload":{"turn_id":")" + id +
           R"(","model":")" + model +
           R"(","effort":"medium"}})"
           "\n"
           R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":10,)"
           R"("output_tokens":)" +
           std::to_string(output_tokens) +
           R"(,"total_tokens":17}}}})"
           "\n"
           R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":")" +
           id +
           R"(","duration_ms":1200}})"
           "\n";
}

std::string claude_turn(const std::string& id) {
    return R"({"type":"user","entrypoint":"cli","timestamp":"2025-12-01T09:00:00Z","message":{"content":"hi"}})"
           "\n"
           R"({"type":"assistant","entrypoint":"cli","timestamp":"2025-12-01T09:00:02Z","message":{"id":")" +
           id +
           R"(","model":"claude-x","stop_reason":"end_turn","usage":{"input_tokens":4,"output_tokens":6}}})"
           "\n";
}

const std::string kCodexMeta =
    R"({"type":"session_meta","payload":{"originator":"codex_cli_rs","source":"cli"}})"
    "\n";

// A native source that answers what the test sets, standing in for the Kiro and QwenWork readers.
class ScriptedNativeSource final : public NativeTurnSource {
public:
    usage::ProviderResult<usage::TurnMetricBatch> answer = usage::TurnMetricBatch{};
    std::vector<std::string> acknowledged;
    int scans = 0;
    int resets = 0;

    usage::ProviderResult<NativeSourceScan> scan() override {
        ++scans;
        if (!answer)
            return std::unexpected(answer.error());
        return NativeSourceScan{*answer, {}};
    }
    bool acknowledge(std::string_view batch_id) override {
        acknowledged.emplace_back(batch_id);
        return answer && answer->batch_id == batch_id;
    }
    void reset() override { ++resets; }
};

class TurnMetrics : public ::testing::Test {
protected:
    Engine make_engine(platform::Environment environment) {
        return Engine(usage::ProviderRegistry{}, PlatformInfo{"linux", "x86_64"},
                      EngineSeams{std::move(environment), &clock_});
    }

    EngineResponse call(const std::string& method, json params) {
        return engine_dispatch(engine_, EngineRequest{method, std::move(params), 3});
    }

    json read(json params = nullptr) {
        auto response = call("turn.metrics.read", std::move(params));
        EXPECT_FALSE(response.error) << response.error->code << ": " << response.error->message;
        return response.result.value_or(json());
    }

    bool ack(const std::string& batch_id) {
        auto response = call("turn.metrics.ack", json{{"batchId", batch_id}});
        EXPECT_TRUE(response.result);
        return response.result.value_or(json{{"acked", false}})["acked"].get<bool>();
    }

    std::filesystem::path codex_log(const std::string& name) const {
        return home_.path() / ".codex/sessions/2025/12/01" / name;
    }
    std::filesystem::path claude_log(const std::string& name) const {
        return home_.path() / ".claude/projects/-work-repo" / name;
    }

    static void append(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << text;
    }

    void later(int seconds = 60) { clock_.advance(std::chrono::seconds(seconds)); }

    test_support::TempDir home_;
    test_support::FakeClock clock_{platform::unix_time_seconds()};
    Engine engine_ = make_engine(platform::Environment({{"HOME", home_.path().string()}}));
};

std::string codex_id(std::uint64_t start, std::uint64_t end, std::uint64_t sequence) {
    return std::to_string(start) + "-" + std::to_string(end) + "-" + std::to_string(sequence);
}

// The id of a reply to which only Codex contributed.
std::string codex_only(const std::string& id) {
    return R"({"codex":")" + id + R"("})";
}

TEST_F(TurnMetrics, TakesABaselineFirstThenReportsEachNewTurnOnce) {
    append(codex_log("rollout-a.jsonl"), kCodexMeta + codex_turn("old"));
    const auto baseline = clock_.unix_seconds();
    auto first = read();
    EXPECT_EQ(first.dump(), R"({"batchId":"","groups":[],"windowEndedAt":0,"windowStartedAt":0})");

    later();
    append(codex_log("rollout-a.jsonl"), codex_turn("new"));
    auto second = read();
    const std::string id = codex_id(baseline, baseline + 60, 1);
    EXPECT_EQ(second["batchId"], codex_only(id));
    EXPECT_EQ(second["windowStartedAt"], baseline);
    EXPECT_EQ(second["windowEndedAt"], baseline + 60);
    ASSERT_EQ(second["groups"].size(), 1u);
    const json& group = second["groups"][0];
    EXPECT_EQ(group["provider"], "codex");
    EXPECT_EQ(group["model"], "gpt-5");
    EXPECT_EQ(group["reasoningEffort"], "medium");
    EXPECT_EQ(group["sessionSource"], "cli");
    EXPECT_EQ(group["clientOriginator"], "codex_cli_rs");
    EXPECT_EQ(group["count"], 1);
    EXPECT_EQ(group["outputTokens"], 7);
    EXPECT_EQ(group["durationSumMs"], 1200);
    EXPECT_EQ(group["windowStartedAt"], baseline);
    EXPECT_EQ(group["windowEndedAt"], baseline + 60);

    EXPECT_TRUE(ack(second["batchId"]));
    later();
    EXPECT_EQ(read()["batchId"], "");
}

TEST_F(TurnMetrics, ReturnsThePendingBatchUnchangedUntilItIsAcknowledged) {
    const auto baseline = clock_.unix_seconds();
    read();
    later();
    append(codex_log("rollout-new.jsonl"), kCodexMeta + codex_turn("a") + codex_turn("b"));
    auto pending = read();
    ASSERT_EQ(pending["groups"].size(), 1u);
    EXPECT_EQ(pending["groups"][0]["count"], 2);

    later();
    append(codex_log("rollout-new.jsonl"), codex_turn("c", "o3"));
    EXPECT_EQ(read(), pending);

    // The plain Codex id confirms the batch too; the next window starts where it ended.
    EXPECT_TRUE(ack(codex_id(baseline, baseline + 60, 1)));
    later();
    auto next = read();
    EXPECT_EQ(next["batchId"], codex_only(codex_id(baseline + 60, baseline + 180, 2)));
    ASSERT_EQ(next["groups"].size(), 1u);
    EXPECT_EQ(next["groups"][0]["model"], "o3");
    EXPECT_EQ(next["groups"][0]["modelChanged"], 1);
}

TEST_F(TurnMetrics, AReadThatFindsNothingMovesTheWindowStart) {
    read();
    later(100);
    EXPECT_EQ(read()["batchId"], "");
    const auto quiet_until = clock_.unix_seconds();
    later();
    append(codex_log("rollout-a.jsonl"), codex_turn("a"));
    EXPECT_EQ(read()["windowStartedAt"], quiet_until);
}

TEST_F(TurnMetrics, CombinesCodexAndClaudeCodeUnderOneIdAndAcknowledgesBoth) {
    const json both{{"providerIds", {"claude_code", "codex"}}};
    const auto baseline = clock_.unix_seconds();
    read(both);
    later();
    append(codex_log("rollout-a.jsonl"), codex_turn("a"));
    append(claude_log("s1.jsonl"), claude_turn("m1"));
    auto reply = read(both);
    EXPECT_EQ(reply["batchId"], R"({"claude_code":"claude-)" + codex_id(baseline, baseline + 60, 1) +
                                    R"(","codex":")" + codex_id(baseline, baseline + 60, 1) + R"("})");
    ASSERT_EQ(reply["groups"].size(), 2u);
    // Codex's records come first, in the fixed order of the sources.
    EXPECT_EQ(reply["groups"][0]["provider"], "codex");
    EXPECT_EQ(reply["groups"][1]["provider"], "claude_code");
    EXPECT_EQ(reply["groups"][1]["inputTokens"], 4);
    EXPECT_EQ(reply["groups"][1]["totalTokens"], 10);
    EXPECT_EQ(reply["groups"][1]["configuredModel"], "unknown");

    EXPECT_TRUE(ack(reply["batchId"]));
    later();
    EXPECT_EQ(read(both)["batchId"], "");
}

TEST_F(TurnMetrics, AnAcknowledgementWithAStalePartFailsButConfirmsTheCurrentPart) {
    const json both{{"providerIds", {"codex", "claude_code"}}};
    read(both);
    later();
    append(codex_log("rollout-a.jsonl"), codex_turn("a"));
    append(claude_log("s1.jsonl"), claude_turn("m1"));
    auto reply = read(both);
    const auto ids = json::parse(reply["batchId"].get<std::string>());
    ASSERT_TRUE(ack(json{{"claude_code", ids["claude_code"]}}.dump()));

    EXPECT_FALSE(ack(reply["batchId"]));
    later();
    // The Codex part was confirmed all the same, so its turns are not reported again.
    EXPECT_EQ(read(both)["batchId"], "");
}

struct SelectionRow {
    std::string name;
    json params;
    bool codex_scanned;

    friend void PrintTo(const SelectionRow& row, std::ostream* out) { *out << row.name; }
};

class TurnMetricsSelection : public TurnMetrics, public ::testing::WithParamInterface<SelectionRow> {};

TEST_P(TurnMetricsSelection, ScansCodexOnlyWhenSelectedOrWhenNothingIsNamed) {
    // A first read that scanned Codex took its baseline, so a file created afterwards counts whole.
    auto first = read(GetParam().params);
    EXPECT_EQ(first.dump(), R"({"batchId":"","groups":[],"windowEndedAt":0,"windowStartedAt":0})");
    later();
    append(codex_log("rollout-a.jsonl"), codex_turn("a"));
    EXPECT_EQ(read()["groups"].size(), GetParam().codex_scanned ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TurnMetricsSelection,
    ::testing::Values(
        SelectionRow{"NoParameters", nullptr, true}, SelectionRow{"EmptyObject", json::object(), true},
        SelectionRow{"NullList", json{{"providerIds", nullptr}}, true},
        SelectionRow{"ListAsText", json{{"providerIds", "claude_code"}}, true},
        SelectionRow{"ArrayParameters", json::array({"claude_code"}), true},
        SelectionRow{"EmptyList", json{{"providerIds", json::array()}}, false},
        SelectionRow{"ListWithoutTexts", json{{"providerIds", {1, nullptr}}}, false},
        SelectionRow{"OtherSourcesOnly", json{{"providerIds", {"claude_code", "Codex", "kiro"}}}, false},
        SelectionRow{"CodexAmongOthers", json{{"providerIds", {"kiro", "codex", "codex"}}}, true}),
    [](const auto& row) { return row.param.name; });

TEST_F(TurnMetrics, NativeSourcesFollowCodexAndTheirFailuresBecomeWarnings) {
    auto kiro = std::make_unique<ScriptedNativeSource>();
    auto* kiro_source = kiro.get();
    engine_.turn_metrics().kiro = std::move(kiro);
    const json selection{{"providerIds", {"kiro", "codex", "codex"}}};
    const auto baseline = clock_.unix_seconds();
    read(selection);
    EXPECT_EQ(kiro_source->scans, 1);

    later();
    append(codex_log("rollout-a.jsonl"), codex_turn("a"));
    kiro_source->answer = usage::TurnMetricBatch{
        .batch_id = "kiro-5-900-2",
        .records = {usage::TurnMetricRecord{.provider = "kiro", .model = "claude-k", .count = 1}},
        .window_started_at = baseline - 500,
        .window_ended_at = baseline + 900};
    auto reply = read(selection);
    EXPECT_EQ(reply["batchId"],
              R"({"codex":")" + codex_id(baseline, baseline + 60, 1) + R"(","kiro":"kiro-5-900-2"})");
    EXPECT_EQ(reply["windowStartedAt"], baseline - 500);
    EXPECT_EQ(reply["windowEndedAt"], baseline + 900);
    ASSERT_EQ(reply["groups"].size(), 2u);
    EXPECT_EQ(reply["groups"][1]["provider"], "kiro");
    EXPECT_EQ(reply["groups"][1]["windowStartedAt"], baseline - 500);

    EXPECT_TRUE(ack(reply["batchId"]));
    EXPECT_EQ(kiro_source->acknowledged, std::vector<std::string>{"kiro-5-900-2"});

    const usage::ProviderError failure{usage::ProviderErrorKind::Operation, "Cannot list Kiro sessions"};
    kiro_source->answer = std::unexpected(failure);
    later();
    append(codex_log("rollout-a.jsonl"), codex_turn("b"));
    auto warned = read(selection);
    EXPECT_EQ(warned["warnings"], json::array({"kiro: " + usage::provider_error_display(failure)}));
    EXPECT_EQ(warned["groups"].size(), 1u);
}

TEST_F(TurnMetrics, ResetStartsANewBaselineAndKeepsCountingBatchNumbers) {
    const auto baseline = clock_.unix_seconds();
    read();
    later();
    append(codex_log("rollout-a.jsonl"), codex_turn("a"));
    auto pending = read();
    EXPECT_EQ(pending["batchId"], codex_only(codex_id(baseline, baseline + 60, 1)));

    auto reset = call("turn.metrics.reset", json{{"anything", 1}});
    ASSERT_TRUE(reset.result);
    EXPECT_EQ(reset.result->dump(), R"({"reset":true})");
    EXPECT_FALSE(ack(pending["batchId"]));

    later();
    append(codex_log("rollout-a.jsonl"), codex_turn("b"));
    EXPECT_EQ(read()["batchId"], "");  // the new baseline
    const auto rebased = clock_.unix_seconds();
    later();
    append(codex_log("rollout-a.jsonl"), codex_turn("c"));
    EXPECT_EQ(read()["batchId"], codex_only(codex_id(rebased, rebased + 60, 2)));
}

TEST_F(TurnMetrics, AClockThatWentBackStartsTheWindowAtNow) {
    const auto baseline = clock_.unix_seconds();
    read();
    clock_.set_unix_seconds(baseline - 30);
    append(codex_log("rollout-a.jsonl"), codex_turn("a"));
    auto reply = read();
    EXPECT_EQ(reply["windowStartedAt"], baseline - 30);
    EXPECT_EQ(reply["windowEndedAt"], baseline - 30);
}

TEST_F(TurnMetrics, AbsorbsAShrunkFileWithoutCountingItsTurns) {
    append(codex_log("rollout-a.jsonl"), kCodexMeta + codex_turn("a") + codex_turn("b"));
    append(claude_log("s1.jsonl"), claude_turn("m1") + claude_turn("m2"));
    const json both{{"providerIds", {"codex", "claude_code"}}};
    read(both);

    // Both logs are rewritten shorter in place (same inode), holding a finished turn each.
    std::filesystem::resize_file(codex_log("rollout-a.jsonl"), 0);
    std::filesystem::resize_file(claude_log("s1.jsonl"), 0);
    append(codex_log("rollout-a.jsonl"), codex_turn("x"));
    append(claude_log("s1.jsonl"), claude_turn("m3"));
    later();
    EXPECT_EQ(read(both)["batchId"], "");

    later();
    append(codex_log("rollout-a.jsonl"), codex_turn("y"));
    append(claude_log("s1.jsonl"), claude_turn("m4"));
    auto reply = read(both);
    ASSERT_EQ(reply["groups"].size(), 2u);
    EXPECT_EQ(reply["groups"][0]["count"], 1);
    EXPECT_EQ(reply["groups"][1]["count"], 1);
}

TEST_F(TurnMetrics, AbsorbsAFileReplacedUnderTheSameNameAndSize) {
    const std::string text = kCodexMeta + codex_turn("a");
    append(codex_log("rollout-a.jsonl"), text);
    read();

    // A new file of the same size renamed over the old one, then grown by a finished turn: the
    // old offset means nothing in it.
    const auto replacement = home_.path() / "replacement.jsonl";
    append(replacement, std::string(text.size() - 1, ' ') + "\n");
    std::filesystem::rename(replacement, codex_log("rollout-a.jsonl"));
    append(codex_log("rollout-a.jsonl"), codex_turn("x"));
    later();
    EXPECT_EQ(read()["batchId"], "");
}

TEST_F(TurnMetrics, KeepsAbsorbingAReplacedFileUntilOneReadSucceeds) {
    append(codex_log("rollout-a.jsonl"), codex_turn("a"));
    append(claude_log("s1.jsonl"), claude_turn("m1"));
    const json both{{"providerIds", {"codex", "claude_code"}}};
    read(both);
    // What a failed re-read of a shrunk file leaves behind: a cursor at offset 0 that still has to
    // take the file in without counting it.
    auto& codex_cursor = engine_.turn_metrics().codex.cursors.at(codex_log("rollout-a.jsonl"));
    codex_cursor =
        CodexSessionLogCursor{.position = {.identity = codex_cursor.position.identity}, .absorbing = true};
    auto& claude_cursor = engine_.turn_metrics().claude_code.cursors.at(claude_log("s1.jsonl"));
    claude_cursor = ClaudeSessionLogCursor{.position = {.identity = claude_cursor.position.identity},
                                           .needs_priming = true};

    later();
    EXPECT_EQ(read(both)["batchId"], "");
    later();
    append(codex_log("rollout-a.jsonl"), codex_turn("b"));
    append(claude_log("s1.jsonl"), claude_turn("m2"));
    EXPECT_EQ(read(both)["groups"].size(), 2u);
}

TEST_F(TurnMetrics, SkipsNamedPipesAndDropsCursorsOfVanishedFiles) {
    append(codex_log("rollout-a.jsonl"), codex_turn("a"));
    append(codex_log("rollout-gone.jsonl"), codex_turn("g"));
    ASSERT_EQ(::mkfifo(codex_log("rollout-pipe.jsonl").c_str(), 0600), 0);
    read();
    EXPECT_EQ(engine_.turn_metrics().codex.cursors.size(), 2u);

    std::filesystem::remove(codex_log("rollout-gone.jsonl"));
    later();
    append(codex_log("rollout-a.jsonl"), codex_turn("b"));
    auto reply = read();
    EXPECT_EQ(reply["groups"].size(), 1u);
    EXPECT_EQ(engine_.turn_metrics().codex.cursors.size(), 1u);
}

// What happens to a log while the engine still holds it open from the read before.
struct KeptFileChange {
    std::string name;
    std::function<void(const std::filesystem::path& log, const std::filesystem::path& spare)> change;

    friend void PrintTo(const KeptFileChange& row, std::ostream* out) { *out << row.name; }
};

class TurnMetricsKeptFile : public TurnMetrics, public ::testing::WithParamInterface<KeptFileChange> {};

// A file read after the baseline stays open for the next read. Whatever is done to it by name, the
// next read sees the file now at the path: one shrunk, replaced or recreated is taken in again
// without counting what it holds, and only turns written after that count.
TEST_P(TurnMetricsKeptFile, IsReadAsTheFileNowAtItsPath) {
    const json both{{"providerIds", {"codex", "claude_code"}}};
    const std::vector<std::filesystem::path> logs{codex_log("rollout-a.jsonl"), claude_log("s1.jsonl")};
    append(logs[0], kCodexMeta);
    append(logs[1], "\n");
    read(both);
    later();
    append(logs[0], codex_turn("a") + codex_turn("b"));
    append(logs[1], claude_turn("m1") + claude_turn("m2"));
    auto counted = read(both);
    ASSERT_EQ(counted["groups"].size(), 2u);
    ASSERT_TRUE(ack(counted["batchId"]));
    EXPECT_EQ(engine_.turn_metrics().codex.open_files.size(), 1u);
    EXPECT_EQ(engine_.turn_metrics().claude_code.open_files.size(), 1u);

    for (const auto& log : logs)
        GetParam().change(log, home_.path() / ("spare-" + log.filename().string()));
    append(logs[0], codex_turn("x"));
    append(logs[1], claude_turn("m3"));
    later();
    EXPECT_EQ(read(both)["batchId"], "");

    later();
    append(logs[0], codex_turn("y"));
    append(logs[1], claude_turn("m4"));
    auto reply = read(both);
    ASSERT_EQ(reply["groups"].size(), 2u);
    EXPECT_EQ(reply["groups"][0]["count"], 1);
    EXPECT_EQ(reply["groups"][1]["count"], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TurnMetricsKeptFile,
    ::testing::Values(KeptFileChange{"TruncatedInPlace",
                                     [](const auto& log, const auto&) {
                                         std::filesystem::resize_file(log, 0);
                                     }},
                      KeptFileChange{"ReplacedByARenameOfTheSameSize",
                                     [](const auto& log, const auto& spare) {
                                         std::ofstream(spare, std::ios::binary)
                                             << std::string(std::filesystem::file_size(log) - 1, ' ') << "\n";
                                         std::filesystem::rename(spare, log);
                                     }},
                      KeptFileChange{"RotatedAwayAndStartedAgain",
                                     [](const auto& log, const auto&) {
                                         std::filesystem::rename(log, log.string() + ".1");
                                         std::ofstream(log, std::ios::binary) << "\n";
                                     }},
                      KeptFileChange{"DeletedAndWrittenAgain",
                                     [](const auto& log, const auto&) {
                                         const auto size = std::filesystem::file_size(log);
                                         std::filesystem::remove(log);
                                         std::ofstream(log, std::ios::binary)
                                             << std::string(size + 10, ' ') << "\n";
                                     }}),
    [](const auto& row) { return row.param.name; });

TEST(OpenLogFilesBound, IsASixteenthOfTheDescriptorLimitBetween16And200) {
    EXPECT_EQ(OpenLogFiles::max_open_for(std::nullopt), 200u);
    EXPECT_EQ(OpenLogFiles::max_open_for(1024), 64u);
    EXPECT_EQ(OpenLogFiles::max_open_for(100), 16u);
    EXPECT_EQ(OpenLogFiles::max_open_for(524288), 200u);
}

// More files change than are kept open: those past the bound are opened for their read as before,
// and every turn still counts once.
TEST_F(TurnMetrics, ReadsEveryChangedFileWhenMoreChangeThanAreKeptOpen) {
    const std::size_t files = OpenLogFiles::max_open() + 20;
    auto log = [&](std::size_t index) { return codex_log("rollout-" + std::to_string(index) + ".jsonl"); };
    for (std::size_t index = 0; index < files; ++index)
        append(log(index), kCodexMeta);
    read();
    for (int round = 0; round < 3; ++round) {
        later();
        for (std::size_t index = 0; index < files; ++index)
            append(log(index), codex_turn("t" + std::to_string(round)));
        auto reply = read();
        ASSERT_EQ(reply["groups"].size(), 1u);
        EXPECT_EQ(reply["groups"][0]["count"], static_cast<std::int64_t>(files));
        ASSERT_TRUE(ack(reply["batchId"]));
        EXPECT_EQ(engine_.turn_metrics().codex.open_files.size(), OpenLogFiles::max_open());
    }
    // A file that left the listing is closed with its cursor.
    std::filesystem::remove(log(0));
    later();
    read();
    EXPECT_EQ(engine_.turn_metrics().codex.open_files.size(), OpenLogFiles::max_open() - 1);
}

TEST_F(TurnMetrics, ReadsNoFolderRelativeToTheWorkingDirectoryWithoutAHome) {
    // A ".codex/sessions" folder in the working directory must never be taken for the user's.
    test_support::TempDir work;
    append(work.path() / ".codex/sessions/rollout-a.jsonl", codex_turn("a"));
    const auto old_directory = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    auto engine = make_engine(platform::Environment({{"HOME", ""}, {"CODEX_HOME", ""}}));
    auto first = engine_dispatch(engine, EngineRequest{"turn.metrics.read", nullptr, 1});
    append(work.path() / ".codex/sessions/rollout-b.jsonl", codex_turn("b"));
    later();
    auto second = engine_dispatch(engine, EngineRequest{"turn.metrics.read", nullptr, 1});
    std::filesystem::current_path(old_directory);
    ASSERT_TRUE(second.result);
    EXPECT_EQ((*second.result)["batchId"], "");
}

struct RootRow {
    std::string name;
    std::map<std::string, std::string> variables;
    std::optional<std::string> codex;
    std::optional<std::string> claude;

    friend void PrintTo(const RootRow& row, std::ostream* out) { *out << row.name; }
};

class TurnMetricRoots : public ::testing::TestWithParam<RootRow> {};

TEST_P(TurnMetricRoots, FollowsTheOverridesThenHome) {
    const platform::Environment environment(GetParam().variables);
    auto as_text = [](const std::optional<std::filesystem::path>& path) {
        return path ? std::optional<std::string>(path->string()) : std::nullopt;
    };
    EXPECT_EQ(as_text(codex_sessions_root(environment)), GetParam().codex);
    EXPECT_EQ(as_text(claude_projects_root(environment)), GetParam().claude);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TurnMetricRoots,
    ::testing::Values(
        RootRow{"HomeOnly", {{"HOME", "/home/u"}}, "/home/u/.codex/sessions", "/home/u/.claude/projects"},
        RootRow{"Overrides",
                {{"HOME", "/home/u"}, {"CODEX_HOME", "/c"}, {"CLAUDE_CONFIG_DIR", "/cc"}},
                "/c/sessions",
                "/cc/projects"},
        RootRow{"OwnOverrideBeforeClaudes",
                {{"KESTRELON_CLAUDE_CONFIG_DIR", "/k"}, {"CLAUDE_CONFIG_DIR", "/cc"}},
                std::nullopt,
                "/k/projects"},
        RootRow{"EmptyOverridesFallBackToHome",
                {{"HOME", "/home/u"},
                 {"CODEX_HOME", ""},
                 {"KESTRELON_CLAUDE_CONFIG_DIR", ""},
                 {"CLAUDE_CONFIG_DIR", ""}},
                "/home/u/.codex/sessions",
                "/home/u/.claude/projects"},
        RootRow{"NoHomeMeansNoFolder", {{"HOME", ""}}, std::nullopt, std::nullopt},
        RootRow{"WindowsVariablesAreNotReadHere",
                {{"USERPROFILE", "C:/Users/u"}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", "/Users/u"}},
                std::nullopt,
                std::nullopt}),
    [](const auto& row) { return row.param.name; });

struct AckRow {
    std::string name;
    std::string batch_id;  // "{codex}" stands for the pending Codex batch's id
    bool acked;
    bool still_pending;

    friend void PrintTo(const AckRow& row, std::ostream* out) { *out << row.name; }
};

class TurnMetricsAck : public TurnMetrics, public ::testing::WithParamInterface<AckRow> {};

TEST_P(TurnMetricsAck, ConfirmsOnlyAWellFormedMatchingIdAndChangesNothingOtherwise) {
    read();
    later();
    append(codex_log("rollout-a.jsonl"), codex_turn("a"));
    auto pending = read();
    const auto ids = json::parse(pending["batchId"].get<std::string>());
    std::string text = GetParam().batch_id;
    if (auto at = text.find("{codex}"); at != std::string::npos)
        text.replace(at, 7, ids["codex"].get<std::string>());

    EXPECT_EQ(ack(text), GetParam().acked);
    later();
    append(codex_log("rollout-a.jsonl"), codex_turn("b"));
    if (GetParam().still_pending)
        EXPECT_EQ(read(), pending);
    else
        EXPECT_NE(read()["batchId"], pending["batchId"]);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TurnMetricsAck,
    ::testing::Values(
        AckRow{"PlainCodexId", "{codex}", true, false},
        AckRow{"CombinedId", R"({"codex":"{codex}"})", true, false},
        AckRow{"CombinedIdWithOtherKeys", R"({"codex":"{codex}","other":5})", true, false},
        AckRow{"StalePlainId", "1-2-3", false, true},
        AckRow{"StaleCombinedId", R"({"codex":"1-2-3"})", false, true},
        AckRow{"NumberText", "42", false, true}, AckRow{"ArrayText", R"(["{codex}"])", false, true},
        AckRow{"EmptyObject", "{}", false, true},
        AckRow{"NoSourceNamed", R"({"codes":"{codex}"})", false, true},
        AckRow{"SourceHoldingANumber", R"({"codex":7})", false, true},
        AckRow{"MatchingIdBesideANonText", R"({"codex":"{codex}","claude_code":null})", false, true},
        AckRow{"NoBatchOfAnotherSource", R"({"codex":"{codex}","claude_code":"claude-1-2-3"})", false, false},
        AckRow{"EmptyText", "", false, true}),
    [](const auto& row) { return row.param.name; });

struct AckParamsRow {
    std::string name;
    json params;
    std::string message;

    friend void PrintTo(const AckParamsRow& row, std::ostream* out) { *out << row.name; }
};

class TurnMetricsAckParams : public TurnMetrics, public ::testing::WithParamInterface<AckParamsRow> {};

TEST_P(TurnMetricsAckParams, RefusesMalformedParametersWithTheReadersText) {
    auto response = call("turn.metrics.ack", GetParam().params);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, "invalid_params");
    EXPECT_EQ(response.error->message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TurnMetricsAckParams,
    ::testing::Values(
        AckParamsRow{"Missing", json::object(), "missing field `batchId`"},
        AckParamsRow{"Null", nullptr, "invalid type: null, expected struct TurnMetricAckParams"},
        AckParamsRow{"Text", "1-2-3", R"(invalid type: string "1-2-3", expected struct TurnMetricAckParams)"},
        AckParamsRow{"Number", json{{"batchId", 1}}, "invalid type: integer `1`, expected a string"},
        AckParamsRow{"NullId", json{{"batchId", nullptr}}, "invalid type: null, expected a string"},
        AckParamsRow{"EmptyArray", json::array(),
                     "invalid length 0, expected struct TurnMetricAckParams with 1 element"},
        AckParamsRow{"LongArray", json::array({"a", "b"}),
                     "invalid length 2, expected fewer elements in array"}),
    [](const auto& row) { return row.param.name; });

TEST_F(TurnMetrics, AcceptsTheArrayFormOfTheAcknowledgement) {
    auto response = call("turn.metrics.ack", json::array({"1-2-3"}));
    ASSERT_TRUE(response.result);
    EXPECT_EQ(response.result->dump(), R"({"acked":false})");
}

// Listing failures need a folder this process cannot list; root can list everything, so the test
// runs in a child process that gives up root first.
TEST_F(TurnMetrics, ARootThatCannotBeListedIsAWarningAndTheOtherSourceStillReports) {
    const json both{{"providerIds", {"codex", "claude_code"}}};
    const auto sessions = home_.path() / ".codex/sessions";
    for (const auto& folder : {home_.path() / ".codex", home_.path() / ".claude/projects"}) {
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::all);
    }
    std::filesystem::permissions(home_.path() / ".claude", std::filesystem::perms(0755));

    EXPECT_EXIT(
        {
            test_support::become_unprivileged(home_.path());
            // The sessions root belongs to the user who then closes it.
            std::filesystem::create_directory(sessions);
            read(both);
            // The sessions root, closed to everyone by its owner after Codex took its baseline.
            std::filesystem::permissions(sessions, std::filesystem::perms::none);
            later();
            append(claude_log("s1.jsonl"), claude_turn("m1"));
            auto second = read(both);
            if (second["groups"].size() != 1u || second["groups"][0]["provider"] != "claude_code")
                std::_Exit(3);
            // Codex keeps its cursors and window: once it can list again it goes on.
            if (!engine_.turn_metrics().codex.primed)
                std::_Exit(4);
            std::cerr << second["warnings"].dump();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "codex: provider operation failed: Cannot list .*sessions: Permission denied");
}

}  // namespace
}  // namespace kestrelon::engine
