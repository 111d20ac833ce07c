#include "kestrelon/native/kiro_sessions.hpp"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "kestrelon/test_support/hostile_files.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::native {
namespace {

using nlohmann::json;
using test_support::TempDir;

constexpr std::int64_t kNow = 1'765'000'000'000;

std::string iso(std::int64_t ms) {
    const std::time_t seconds = ms / 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
    return std::string(text) + millis;
}

std::string line(std::optional<std::int64_t> at, json payload) {
    json value{{"payload", std::move(payload)}};
    if (at)
        value["timestamp"] = iso(*at);
    return value.dump() + "\n";
}

std::string start(const std::string& id, std::int64_t at) {
    return line(at, {{"executionId", id}, {"type", "turn_start"}});
}

std::string summary(const std::string& id, json extra = json::object()) {
    json payload{{"executionId", id}, {"type", "usage_summary"}};
    payload.update(extra);
    return line(std::nullopt, payload);
}

std::string end(const std::string& id, std::int64_t at, const std::string& stop = "end_turn") {
    return line(at, {{"executionId", id}, {"type", "turn_end"}, {"stopReason", stop}});
}

// A whole turn that started 60 s and ended 40 s before now.
std::string finished(const std::string& id) {
    return start(id, kNow - 60'000) + summary(id, {{"requestIds", {"r1"}}}) + end(id, kNow - 40'000);
}

class KiroSessions : public ::testing::Test {
protected:
    std::filesystem::path session(const std::string& group, const std::string& name,
                                  const std::string& transcript) {
        return dir_.write("sessions/" + group + "/" + name + "/messages.jsonl", transcript).parent_path();
    }

    NativeTurnScan scan(const TranscriptOpener& opener = {}) {
        auto result = scan_kiro_sessions(dir_.path(), kNow, opener);
        EXPECT_TRUE(result) << (result ? "" : result.error().text);
        return result ? std::move(*result) : NativeTurnScan{};
    }

    const NativeTurnRecord* record(const NativeTurnScan& scan, const std::string& key) {
        for (const auto& turn : scan.records)
            if (turn.turn_key == key)
                return &turn;
        return nullptr;
    }

    TempDir dir_;
};

TEST_F(KiroSessions, AFinishedTurnBecomesOneRecordWithEveryField) {
    auto folder = session("g1", "s1",
                          start("t1", kNow - 60'000) +
                              summary("t1", {{"status", "success"},
                                             {"elapsedTime", 1500},
                                             {"requestIds", {"a", "a", "b", 3}},
                                             {"promptTurnSummaries",
                                              {{{"unit", "credit"}, {"usage", 0.5}},
                                               {{"unit", "credit"}, {"usage", 1}},
                                               {{"unit", "Credit"}, {"usage", 2}},
                                               {{"unit", "credit"}, {"usage", -1}}}}}) +
                              "not json at all\n" + end("t1", kNow - 40'000));
    dir_.write(std::filesystem::relative(folder / "session.json", dir_.path()),
               R"({"modelId":"  claude-k  "})");
    auto result = scan();
    ASSERT_EQ(result.records.size(), 1u);
    const auto& turn = result.records.front();
    EXPECT_EQ(turn.turn_key, "g1/s1/t1");
    EXPECT_EQ(turn.started_at, kNow - 60'000);
    EXPECT_EQ(turn.ended_at, kNow - 40'000);
    EXPECT_EQ(
        json(turn.record).dump(),
        R"({"agentRole":"primary","cacheWriteInputTokens":0,"cachedInputTokens":0,"clientOriginator":"kiro-ide",)"
        R"("configuredModel":"claude-k","contextWindowTokens":null,"count":1,"creditsUsed":1.5,"durationCount":1,)"
        R"("durationMaxMs":1500,"durationSumMs":1500,"inputTokens":0,"model":"unknown","modelCallUsageCount":1,)"
        R"("modelCalls":2,"modelChanged":0,"modelRerouteCount":0,"modelRerouted":false,"outputTokens":0,)"
        R"("provider":"kiro","reasoningEffort":"unknown","reasoningEffortChanged":0,"reasoningOutputTokens":0,)"
        R"("sessionSource":"kiro-ide","status":"completed","tokenUsageCount":0,"totalTokens":0})");
    EXPECT_TRUE(result.warnings.empty());
}

struct SettlingRow {
    std::string name;
    std::int64_t age_ms;
    bool with_summary;
    bool recorded;

    friend void PrintTo(const SettlingRow& row, std::ostream* out) { *out << row.name; }
};

class KiroSettling : public KiroSessions, public ::testing::WithParamInterface<SettlingRow> {};

TEST_P(KiroSettling, TakesATurnOnlyOnceItsLastLinesAreIn) {
    const auto ended = kNow - GetParam().age_ms;
    session("g", "s",
            start("t", ended - 1000) + (GetParam().with_summary ? summary("t") : std::string()) +
                end("t", ended, "other"));
    auto result = scan();
    EXPECT_EQ(result.records.size(), GetParam().recorded ? 1u : 0u);
    EXPECT_EQ(result.known_turn_keys.count("g/s/t"), 1u);
    if (GetParam().recorded && !GetParam().with_summary) {
        EXPECT_EQ(result.records.front().record.status, "unknown");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KiroSettling,
                         ::testing::Values(SettlingRow{"FourSecondsWithSummary", 4'000, true, false},
                                           SettlingRow{"SixSecondsWithSummary", 6'000, true, true},
                                           SettlingRow{"SixSecondsWithoutSummary", 6'000, false, false},
                                           SettlingRow{"ThirtyOneSecondsWithoutSummary", 31'000, false,
                                                       true}),
                         [](const auto& row) { return row.param.name; });

TEST_F(KiroSessions, ReadsOnlySessionFoldersAtTheSecondLevelAndFollowsNoLinks) {
    session("g", "real", finished("t"));
    dir_.write("sessions/g/messages.jsonl", finished("loose"));
    dir_.write("sessions/messages.jsonl", finished("top"));
    TempDir elsewhere;
    elsewhere.write("s/messages.jsonl", finished("linked-group"));
    elsewhere.write("linked-session/messages.jsonl", finished("linked-session"));
    std::filesystem::create_directory_symlink(elsewhere.path(), dir_.path() / "sessions/linked");
    std::filesystem::create_directory_symlink(elsewhere.path() / "linked-session",
                                              dir_.path() / "sessions/g/link");
    auto result = scan();
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records.front().turn_key, "g/real/t");
    EXPECT_EQ(result.known_turn_keys.size(), 1u);
}

TEST_F(KiroSessions, TurnIdsComeFromExecutionIdElseTurnIdTrimmed) {
    session(
        "g", "s",
        line(kNow - 60'000, {{"executionId", ""}, {"turnId", "by-turn"}, {"type", "turn_start"}}) +
            line(kNow - 40'000, {{"turnId", "by-turn"}, {"type", "turn_end"}, {"stopReason", "cancelled"}}) +
            line(kNow - 60'000, {{"executionId", "  spaced  "}, {"type", "turn_start"}}) +
            line(kNow - 45'000, {{"executionId", "spaced"}, {"type", "turn_end"}}) +
            // A later turn_end replaces the earlier one.
            line(kNow - 40'000,
                 {{"executionId", "spaced"}, {"type", "turn_end"}, {"stopReason", "end_turn"}}));
    auto result = scan();
    ASSERT_EQ(result.records.size(), 2u);
    const auto* by_turn = record(result, "g/s/by-turn");
    const auto* spaced = record(result, "g/s/spaced");
    ASSERT_TRUE(by_turn && spaced);
    EXPECT_EQ(by_turn->record.status, "aborted");
    EXPECT_EQ(spaced->record.status, "completed");
    EXPECT_EQ(spaced->ended_at, kNow - 40'000);
    EXPECT_EQ(spaced->record.duration_sum_ms, 20'000);
}

TEST_F(KiroSessions, DurationFallsBackToTheTimesAndCountsNeedAList) {
    session("g", "s",
            start("fraction", kNow - 60'000) + summary("fraction", {{"elapsedTime", 1500.0}}) +
                end("fraction", kNow - 40'000) +
                summary("negative", {{"elapsedTime", -5}, {"requestIds", json::array()}}) +
                end("negative", kNow - 40'000));
    auto result = scan();
    const auto* fraction = record(result, "g/s/fraction");
    const auto* negative = record(result, "g/s/negative");
    ASSERT_TRUE(fraction && negative);
    EXPECT_EQ(fraction->record.duration_sum_ms, 20'000);
    EXPECT_EQ(fraction->record.model_call_usage_count, 0);
    EXPECT_EQ(negative->record.duration_count, 0);
    EXPECT_EQ(negative->started_at, std::nullopt);
    EXPECT_EQ(negative->record.model_calls, 0);
    EXPECT_EQ(negative->record.model_call_usage_count, 1);
    EXPECT_EQ(negative->record.credits_used, std::nullopt);
}

TEST_F(KiroSessions, TheSameTurnIdInTwoSessionsGivesTwoKeysAndAnUnknownModelWithoutDescription) {
    session("g", "a", finished("t"));
    auto b = session("g", "b", finished("t"));
    dir_.write(std::filesystem::relative(b / "session.json", dir_.path()), R"({"modelId":"   "})");
    auto result = scan();
    ASSERT_EQ(result.records.size(), 2u);
    ASSERT_TRUE(record(result, "g/a/t") && record(result, "g/b/t"));
    EXPECT_EQ(record(result, "g/b/t")->record.configured_model, "unknown");
}

TEST_F(KiroSessions, NoSessionsFolderIsEmptyAndASessionsFileCannotBeListed) {
    auto empty = scan_kiro_sessions(dir_.path(), kNow);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->records.empty());
    dir_.write("sessions", "a file");
    auto failed = scan_kiro_sessions(dir_.path(), kNow);
    ASSERT_FALSE(failed);
    EXPECT_EQ(usage::provider_error_display(failed.error()),
              "provider operation failed: Cannot list Kiro sessions");
}

TEST_F(KiroSessions, ATranscriptThatCannotBeOpenedCostsAWarningForItsSessionOnly) {
    session("g", "good", finished("t"));
    auto bad = session("g", "bad", finished("t"));
    auto result = scan([&](const std::filesystem::path& path) -> platform::Result<platform::SharedReadFile> {
        if (path.parent_path() == bad)
            return std::unexpected(platform::Error{platform::ErrorKind::PermissionDenied, "denied"});
        return platform::SharedReadFile::open(path);
    });
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records.front().turn_key, "g/good/t");
    EXPECT_EQ(result.warnings,
              std::vector<std::string>{"provider operation failed: Cannot read Kiro transcript (g/bad)"});
}

TEST_F(KiroSessions, ATranscriptThatVanishesMidScanIsPassedOver) {
    session("g", "good", finished("t"));
    auto gone = session("g", "gone", finished("t"));
    auto result = scan([&](const std::filesystem::path& path) {
        if (path.parent_path() == gone)
            std::filesystem::remove(path);
        return platform::SharedReadFile::open(path);
    });
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_TRUE(result.warnings.empty());
}

TEST_F(KiroSessions, AGroupThatCannotBeListedCostsAWarningAndTheOthersAreRead) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root lists folders whatever their mode";
    session("readable", "s", finished("t"));
    session("locked", "s", finished("t"));
    const auto locked = dir_.path() / "sessions/locked";
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    auto result = scan();
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records.front().turn_key, "readable/s/t");
    EXPECT_EQ(result.warnings,
              std::vector<std::string>{"provider operation failed: Cannot list Kiro session files (locked)"});
}

TEST_F(KiroSessions, AnUnfinishedTurnIsKnownButNotRecorded) {
    session("g", "s", start("open", kNow - 60'000) + summary("open") + finished("done"));
    auto result = scan();
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.known_turn_keys, (std::unordered_set<std::string>{"g/s/open", "g/s/done"}));
}

TEST_F(KiroSessions, ALastLineWithoutLineFeedAndLongLinesAreRead) {
    std::string transcript = start("t", kNow - 60'000) +
                             summary("t", {{"padding", std::string(20'000, 'x')}, {"requestIds", {"r"}}}) +
                             end("t", kNow - 40'000);
    transcript.pop_back();
    session("g", "s", transcript);
    auto result = scan();
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records.front().record.model_calls, 1);
}

}  // namespace
}  // namespace kestrelon::native

namespace kestrelon::native {
namespace {

std::string turn_line(const std::string& id, std::int64_t at, const std::string& type) {
    return json{{"timestamp", iso(at)}, {"payload", {{"executionId", id}, {"type", type}}}}.dump() + "\n";
}

// A turn whose end is settled (40 s old) with a usage summary.
std::string settled(const std::string& id) {
    return turn_line(id, kNow - 60'000, "turn_start") + turn_line(id, kNow - 45'000, "usage_summary") +
           turn_line(id, kNow - 40'000, "turn_end");
}

class KiroCursor : public ::testing::Test {
protected:
    std::filesystem::path transcript(const std::string& group = "g", const std::string& name = "s") const {
        return dir_.path() / "sessions" / group / name / "messages.jsonl";
    }
    void append(const std::string& text, const std::filesystem::path& path) const {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::app) << text;
    }
    void append(const std::string& text) const { append(text, transcript()); }

    NativeTurnScan scan(std::int64_t now = kNow) {
        auto result = reader_.scan(dir_.path(), now);
        EXPECT_TRUE(result) << (result ? "" : result.error().text);
        return result ? std::move(*result) : NativeTurnScan{};
    }

    static std::string warnings(const NativeTurnScan& scan) { return json(scan.warnings).dump(); }

    TempDir dir_;
    KiroSessionReader reader_;
};

TEST_F(KiroCursor, ReportsEachTurnOnceAndKeepsItsKeyKnown) {
    append(settled("a"));
    auto first = scan();
    ASSERT_EQ(first.records.size(), 1u);
    append(settled("b"));
    auto second = scan();
    ASSERT_EQ(second.records.size(), 1u);
    EXPECT_EQ(second.records[0].turn_key, "g/s/b");
    EXPECT_TRUE(second.known_turn_keys.contains("g/s/a"));
    EXPECT_TRUE(scan().records.empty());
}

TEST_F(KiroCursor, LinesOfAReportedTurnAppendedLaterDoNotReportItAgain) {
    append(settled("a"));
    ASSERT_EQ(scan().records.size(), 1u);
    append(turn_line("a", kNow - 30'000, "usage_summary") + turn_line("a", kNow - 20'000, "turn_end"));
    auto next = scan(kNow + 60'000);
    EXPECT_TRUE(next.records.empty());
    EXPECT_TRUE(next.known_turn_keys.contains("g/s/a"));
}

TEST_F(KiroCursor, ATurnSplitAcrossReadsIsReportedOnceItSettles) {
    const std::string whole = settled("a");
    const auto cut = whole.find("turn_end") - 20;
    append(whole.substr(0, cut));
    EXPECT_TRUE(scan().records.empty());
    append(whole.substr(cut));
    // Ended 40 s before kNow: not settled at kNow - 38 s, settled at kNow.
    EXPECT_TRUE(scan(kNow - 38'000).records.empty());
    EXPECT_EQ(scan().records.size(), 1u);
}

TEST_F(KiroCursor, ALastLineWithoutALineFeedCountsAndIsNotReadTwice) {
    std::string whole = settled("a");
    whole.pop_back();
    append(whole);
    EXPECT_EQ(scan().records.size(), 1u);
    append("\n" + settled("b"));
    auto next = scan();
    ASSERT_EQ(next.records.size(), 1u);
    EXPECT_EQ(next.records[0].turn_key, "g/s/b");
}

TEST_F(KiroCursor, AReplacedTranscriptIsReadFromItsStart) {
    append(settled("a-longer-id"));
    scan();
    std::filesystem::remove(transcript());
    append(settled("c"));
    auto next = scan();
    ASSERT_EQ(next.records.size(), 1u);
    EXPECT_EQ(next.records[0].turn_key, "g/s/c");
    std::filesystem::remove_all(dir_.path() / "sessions");
    scan();
    EXPECT_EQ(reader_.transcripts(), 0u);
}

TEST_F(KiroCursor, AGibibyteLineIsPassedOverWithAWarningAndTheTurnsAroundItCount) {
    append(settled("a"));
    EXPECT_EQ(scan().records.size(), 1u);
    test_support::ReadCost cost;
    test_support::append_sparse_line(transcript(), 1024ULL * 1024 * 1024);
    auto during = scan();
    append("\n" + settled("b"));
    auto after = scan();
    cost.report("Kiro 1 GiB line");
    EXPECT_TRUE(during.records.empty());
    ASSERT_EQ(after.records.size(), 1u);
    EXPECT_EQ(after.records[0].turn_key, "g/s/b");
    // More than one read takes: only the newest 16 MiB were read, and the cut line is no line.
    EXPECT_EQ(warnings(during),
              R"(["provider operation failed: Kiro transcript grew by more than 16 MiB; only its last part )"
              R"x(was read (g/s)"])x");
}

TEST_F(KiroCursor, ALineOverTheCapOverTwoReadsIsCountedInAWarning) {
    // Each read stays under the read cap; the line they share does not stay under the line cap.
    append(std::string(kMaxKiroLineBytes / 2, ' '));
    EXPECT_TRUE(scan().warnings.empty());
    append(std::string(kMaxKiroLineBytes / 2 + 1, ' ') + "\n" + settled("b"));
    auto result = scan();
    EXPECT_EQ(result.records.size(), 1u);
    EXPECT_EQ(
        warnings(result),
        R"x(["provider returned invalid data: Passed over 1 Kiro transcript line longer than 16 MiB (g/s)"])x");
}

TEST_F(KiroCursor, TenThousandSmallTranscriptsAreReadAndThenCostLittle) {
    for (int index = 0; index < 100; ++index) {
        for (int session = 0; session < 100; ++session)
            append("{}\n", transcript("g" + std::to_string(index), std::to_string(session)));
    }
    test_support::ReadCost first_cost;
    scan();
    first_cost.report("Kiro 10k transcripts, first read");
    test_support::ReadCost second_cost;
    append(settled("a"), transcript("g0", "0"));
    EXPECT_EQ(scan().records.size(), 1u);
    second_cost.report("Kiro 10k transcripts, next read");
}

TEST_F(KiroCursor, AGroupFolderThatCannotBeListedCostsAWarningOnly) {
    append(settled("a"));
    for (const auto& folder :
         {dir_.path() / "sessions", dir_.path() / "sessions/g", dir_.path() / "sessions/g/s"})
        std::filesystem::permissions(folder, std::filesystem::perms::all);
    EXPECT_EXIT(
        {
            test_support::become_unprivileged(dir_.path());
            std::filesystem::create_directory(dir_.path() / "sessions/locked");
            std::filesystem::permissions(dir_.path() / "sessions/locked", std::filesystem::perms::none);
            auto result = scan();
            if (result.records.size() != 1u)
                std::_Exit(3);
            std::cerr << warnings(result);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "Cannot list Kiro session files \\(locked\\)");
}

}  // namespace
}  // namespace kestrelon::native
