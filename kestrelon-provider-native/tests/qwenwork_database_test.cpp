/*
 * Checks how a QwenWork SQLite database becomes turn records, known turn keys, daily token totals,
 * a count of responses without usage, and warnings. The test database is filled with sessions,
 * user prompts and assistant responses; a response joins the turn of the prompt it names as its
 * parent, and the last response decides whether the turn is finished. Daily totals are counted
 * apart from turns, so a response without a prompt still adds to its day. A bad row costs a
 * warning, while a missing table, a locked file or a file that is no database fails the read.
 */
#include "kestrelon/native/qwenwork_database.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestrelon/test_support/qwenwork_test_database.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::native {
namespace {

using nlohmann::json;
using test_support::JournalMode;
using test_support::QwenWorkTestDatabase;
using test_support::read_text;
using test_support::TempDir;

// Nothing in counts means that the whole value is refused; there is no partly filled result.
struct TokensRow {
    std::string name;
    json value;
    std::optional<QwenWorkTokenCounts> counts;

    friend void PrintTo(const TokensRow& row, std::ostream* out) { *out << row.name; }
};

json with(json value, const std::string& key, json member) {
    value[key] = std::move(member);
    return value;
}

// The arguments are input, output, reasoning, cache read and cache write. Input excludes the
// cache, and reasoning is not part of output, so the totals are 100 + 30 + 0 = 130 and 20 + 5 =
// 25, together 155.
const json kTokens = QwenWorkTestDatabase::tokens(100, 20, 5, 30, 0);
const QwenWorkTokenCounts kCounts{
    .input_total = 130, .output_total = 25, .cache_read = 30, .cache_write = 0, .reasoning = 5, .total = 155};

class QwenWorkTokens : public ::testing::TestWithParam<TokensRow> {};

TEST_P(QwenWorkTokens, AreAllOrNothing) {
    EXPECT_EQ(parse_qwenwork_tokens(GetParam().value), GetParam().counts);
}

// A stated total is optional, but if it is there and not null it must be an integer equal to the
// computed 155. The wrong total 125 is what 100 + 20 + 5 gives when the cache read is forgotten,
// and 155.0 is refused for its type although the value agrees. In Overflow, adding the 30 cached
// tokens to the largest input no longer fits in 64 signed bits.
INSTANTIATE_TEST_SUITE_P(
    Rows, QwenWorkTokens,
    ::testing::Values(TokensRow{"Complete", kTokens, kCounts},
                      TokensRow{"MatchingTotal", with(kTokens, "total", 155), kCounts},
                      TokensRow{"NullTotal", with(kTokens, "total", nullptr), kCounts},
                      TokensRow{"WrongTotal", with(kTokens, "total", 125), std::nullopt},
                      TokensRow{"FractionTotal", with(kTokens, "total", 155.0), std::nullopt},
                      TokensRow{"NegativeInput", with(kTokens, "input", -1), std::nullopt},
                      TokensRow{"NoCacheObject",
                                [] {
                                    // Erasing needs a copy that can be changed, as kTokens is
                                    // const and shared by the other rows.
                                    auto value = kTokens;
                                    value.erase("cache");
                                    return value;
                                }(),
                                std::nullopt},
                      TokensRow{"Overflow", with(kTokens, "input", std::numeric_limits<std::int64_t>::max()),
                                std::nullopt},
                      TokensRow{"NotAnObject", json::array(), std::nullopt}),
    [](const auto& row) { return row.param.name; });

class QwenWorkDatabase : public ::testing::Test {
protected:
    QwenWorkUsageData read() {
        auto data = read_qwenwork_database(home_.path());
        // The ASSERT macros need a function that returns void, so this one records the failure and
        // hands back empty data. Tests that go on to use a record must therefore check that it
        // exists.
        EXPECT_TRUE(data) << (data ? "" : data.error().text);
        return data ? std::move(*data) : QwenWorkUsageData{};
    }

    // The key is the session id, a slash and the id of the user message. The pointer goes into
    // data.turns.records, so it holds only while that object lives and its records are not
    // changed. Null means that the turn has no record, although its key may still be known.
    const NativeTurnRecord* turn(const QwenWorkUsageData& data, const std::string& key) {
        for (const auto& record : data.turns.records)
            if (record.turn_key == key)
                return &record;
        return nullptr;
    }

    // Must stay above db_: members are built in this order, and db_ needs the path. They are
    // destroyed in reverse, so the database object goes before the folder.
    TempDir home_;
    QwenWorkTestDatabase db_{home_.path()};
};

// The tokens add up over both responses: input 130 + 1 = 131, output 25 + 2 = 27, total 155 + 3 =
// 158. The duration runs from the prompt to the end of the last response, 4500 - 1000 = 3500, and
// not from the first response at 2000. In the prompt's model object, modelID is preferred to id.
TEST_F(QwenWorkDatabase, AFinishedTurnSumsItsResponses) {
    db_.session("s1");
    db_.user("u1", "s1", 1000,
             {{"model", {{"id", "fallback"}, {"modelID", "qwen-max"}}}, {"variant", "high"}});
    db_.assistant("a1", "s1", "u1", 2000, 3000, {{"modelID", "qwen-max"}, {"tokens", kTokens}});
    db_.assistant(
        "a2", "s1", "u1", 3500, 4500,
        {{"modelID", "qwen-max"}, {"finish", "stop"}, {"tokens", QwenWorkTestDatabase::tokens(1, 2)}});
    auto data = read();
    ASSERT_EQ(data.turns.records.size(), 1u);
    const auto& record = data.turns.records.front();
    EXPECT_EQ(record.turn_key, "s1/u1");
    EXPECT_EQ(record.started_at, 1000);
    EXPECT_EQ(record.ended_at, 4500);
    EXPECT_EQ(
        json(record.record).dump(),
        R"({"agentRole":"primary","cacheWriteInputTokens":0,"cachedInputTokens":30,)"
        R"("clientOriginator":"qwenwork-desktop","configuredModel":"qwen-max","contextWindowTokens":null,"count":1,)"
        R"("durationCount":1,"durationMaxMs":3500,"durationSumMs":3500,"inputTokens":131,"model":"qwen-max",)"
        R"("modelCallUsageCount":1,"modelCalls":2,"modelChanged":0,"modelRerouteCount":0,"modelRerouted":false,)"
        R"("outputTokens":27,"provider":"qwenwork-cn","reasoningEffort":"high","reasoningEffortChanged":0,)"
        R"("reasoningOutputTokens":5,"sessionSource":"qwenwork-desktop","status":"completed",)"
        R"("tokenUsageCount":1,"totalTokens":158})");
    EXPECT_EQ(data.turns.known_turn_keys, (std::unordered_set<std::string>{"s1/u1"}));
    EXPECT_EQ(data.missing_usage_count, 0u);
}

struct StatusRow {
    std::string name;
    json last;  // members of the turn's last response
    bool completed;
    std::optional<std::string> status;  // nothing: no record

    friend void PrintTo(const StatusRow& row, std::ostream* out) { *out << row.name; }
};

// QwenWorkDatabase already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class QwenWorkTurnStatus : public QwenWorkDatabase, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(QwenWorkTurnStatus, ComesFromTheLastResponse) {
    db_.user("u", "s", 1000);
    // This response is completed with tool-calls, which on its own would leave the turn
    // unfinished. Rows that expect a record so prove that the later response decides.
    db_.assistant("a-first", "s", "u", 2000, 2500, {{"finish", "tool-calls"}});
    db_.assistant("b-last", "s", "u", 3000,
                  GetParam().completed ? std::optional<std::int64_t>(4000) : std::nullopt, GetParam().last);
    auto data = read();
    // The key is known even when no record follows, which lets a reader of the data tell an
    // unfinished turn from one that is not in the database.
    EXPECT_EQ(data.turns.known_turn_keys.count("s/u"), 1u);
    const auto* record = turn(data, "s/u");
    if (!GetParam().status) {
        EXPECT_EQ(record, nullptr);
        return;
    }
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->record.status, *GetParam().status);
}

// An error that is not null outweighs finish, so even the value false gives "error", and an error
// needs no finish to end the turn. A null error counts as none. Without a completion time there is
// no record, even with finish set to stop.
INSTANTIATE_TEST_SUITE_P(
    Rows, QwenWorkTurnStatus,
    ::testing::Values(
        StatusRow{"Stop", {{"finish", "stop"}}, true, "completed"},
        StatusRow{"Length", {{"finish", "length"}}, true, "completed"},
        StatusRow{"ContentFilter", {{"finish", "content-filter"}}, true, "completed"},
        StatusRow{"Cancelled", {{"finish", "cancelled"}}, true, "aborted"},
        StatusRow{"ToolCallsIsUnfinished", {{"finish", "tool-calls"}}, true, std::nullopt},
        StatusRow{"NoFinishIsUnfinished", json::object(), true, std::nullopt},
        StatusRow{"NotCompleted", {{"finish", "stop"}}, false, std::nullopt},
        StatusRow{"ErrorFalseStillFails", {{"finish", "stop"}, {"error", false}}, true, "error"},
        StatusRow{"ErrorObjectWithoutFinish", {{"error", {{"name", "x"}}}}, true, "error"},
        StatusRow{"NullErrorIsNoError", {{"finish", "stop"}, {"error", nullptr}}, true, "completed"}),
    [](const auto& row) { return row.param.name; });

// In the first turn only a1 has tokens: its 155 stay in the record, but token_usage_count drops to
// 0 to show that the sum is incomplete. In the third, c1 has no model and no completion time; it
// still makes the model "mixed" but is not a model call. The missing count is 4, for a2, b1, b2
// and c2, as c1 was not completed.
TEST_F(QwenWorkDatabase, ModelsAgreeOrAreMixedAndMissingTokensClearTheUsageCount) {
    db_.user("same", "s", 1000);
    db_.assistant("a1", "s", "same", 2000, 2100, {{"modelID", "a"}, {"tokens", kTokens}});
    db_.assistant("a2", "s", "same", 2200, 2300, {{"modelID", "a"}, {"finish", "stop"}});
    db_.user("other", "s", 1000);
    db_.assistant("b1", "s", "other", 2000, 2100, {{"modelID", "a"}});
    db_.assistant("b2", "s", "other", 2200, 2300, {{"modelID", "b"}, {"finish", "stop"}});
    db_.user("unnamed", "s", 1000);
    db_.assistant("c1", "s", "unnamed", 2000, std::nullopt);
    db_.assistant("c2", "s", "unnamed", 2200, 2300, {{"modelID", "a"}, {"finish", "stop"}});
    auto data = read();
    ASSERT_TRUE(turn(data, "s/same") && turn(data, "s/other") && turn(data, "s/unnamed"));
    const auto& same = turn(data, "s/same")->record;
    EXPECT_EQ(same.model, "a");
    EXPECT_EQ(same.model_calls, 2);
    EXPECT_EQ(same.token_usage_count, 0);
    EXPECT_EQ(same.total_tokens, 155);
    EXPECT_EQ(turn(data, "s/other")->record.model, "mixed");
    EXPECT_EQ(turn(data, "s/unnamed")->record.model, "mixed");
    EXPECT_EQ(turn(data, "s/unnamed")->record.model_calls, 1);
    EXPECT_EQ(data.missing_usage_count, 4u);
}

TEST_F(QwenWorkDatabase, SubagentSessionsUnansweredPromptsAndOrphanResponses) {
    // The empty string is still a value, so this session counts as a subagent's; main is added
    // without one and is primary.
    db_.session("child", std::string());
    db_.session("main");
    db_.user("u", "child", 1000);
    db_.assistant("a", "child", "u", 2000, 3000, {{"finish", "stop"}, {"tokens", kTokens}});
    // The ids u and a are used again on purpose: messages belong together only within one session.
    // This prompt has no time, so its turn has no start and no duration but still gets a record.
    db_.user("u", "main", std::nullopt);
    db_.assistant("a", "main", "u", 2000, 3000, {{"finish", "stop"}, {"tokens", kTokens}});
    db_.user("waiting", "main", 1000);
    db_.assistant("orphan", "main", "nobody", 2000, 3000, {{"finish", "stop"}, {"tokens", kTokens}});
    db_.message("noparent", "main", 10,
                json{{"role", "assistant"}, {"time", {{"completed", 3000}}}, {"tokens", kTokens}}.dump());
    // Another role, and valid JSON that is not an object, are passed over without a warning.
    db_.message("sys", "main", 11, R"({"role":"system"})");
    db_.message("list", "main", 12, "[1,2]");
    auto data = read();
    EXPECT_EQ(turn(data, "child/u")->record.agent_role, "subagent");
    const auto* main = turn(data, "main/u");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->record.agent_role, "primary");
    EXPECT_EQ(main->started_at, std::nullopt);
    EXPECT_EQ(main->record.duration_count, 0);
    EXPECT_EQ(data.turns.records.size(), 2u);
    // These are child/u, main/u and main/waiting. The unanswered prompt is known without having a
    // record, and the orphan's parent "nobody" does not become a turn.
    EXPECT_EQ(data.turns.known_turn_keys.size(), 3u);
    // Every completed response with tokens counts for its day, in a turn or not.
    EXPECT_EQ(data.daily_totals, (std::map<std::string, std::uint64_t>{{"1970-01-01", 4 * 155}}));
    EXPECT_TRUE(data.turns.warnings.empty());
}

TEST_F(QwenWorkDatabase, MetadataIsReadAsAWholeParseWouldReadIt) {
    db_.user("u", "s", 1000);
    // A repeated key keeps its last value, nested members count only where they belong, and keys
    // written with escapes are the same keys.
    db_.message("a", "s", 2,
                R"({"role":"assistant","parentID":"u","time":{"created":2000,"completed":1},)"
                R"("tokens":{"input":1,"output":1,"reasoning":0,"cache":{"read":0,"write":0}},)"
                R"("extra":{"tokens":{"input":999},"finish":"length"},"list":[{"role":"user"}],)"
                R"("time":{"created":2000,"completed":3000},"finish":"stop","tokens":{"input":5}})");
    // The 600 nested lists are well-formed JSON, yet the row is refused, as is the one with the
    // broken UTF-8 sequence. Each costs one warning and leaves the turn alone.
    db_.message("deep", "s", 3, std::string(600, '[') + std::string(600, ']'));
    db_.message("bad-utf8", "s", 4, "{\"role\":\"user\",\"variant\":\"\xC3\"}");
    auto data = read();
    const auto* record = turn(data, "s/u");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->record.status, "completed");
    EXPECT_EQ(record->ended_at, 3000);
    // The last tokens member, with input alone, replaces the complete one before it, so the
    // response counts as having no usage.
    EXPECT_EQ(record->record.token_usage_count, 0);
    EXPECT_EQ(data.missing_usage_count, 1u);
    EXPECT_EQ(data.turns.warnings,
              (std::vector<std::string>{
                  "provider returned invalid data: Invalid QwenWork message row (1 row)",
                  "provider returned invalid data: Invalid QwenWork message metadata (1 row)"}));
}

// Both responses have the id a, so the day holds 155 tokens and not 310.
TEST_F(QwenWorkDatabase, ARepeatedResponseCountsOnce) {
    db_.user("u", "s", 1000);
    db_.assistant("a", "s", "u", 2000, 3000, {{"finish", "stop"}, {"tokens", kTokens}});
    db_.assistant("a", "s", "u", 2000, 3000, {{"finish", "stop"}, {"tokens", kTokens}});
    auto data = read();
    EXPECT_EQ(turn(data, "s/u")->record.model_calls, 1);
    EXPECT_EQ(data.daily_totals.begin()->second, 155u);
}

TEST_F(QwenWorkDatabase, DaysAreShanghaiDaysWhateverTheProcessZone) {
    const char* previous = std::getenv("TZ");
    // Copied before setenv runs, because the pointer from getenv may no longer be valid after that
    // call.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("TZ", "America/Los_Angeles", 1);
    ::tzset();
    // The two times are one millisecond apart, on either side of 16:00 UTC on 2024-12-31, which is
    // midnight in Shanghai at UTC+8. In UTC and in Los Angeles both fall on the same day, so using
    // either zone would give one entry with 3 tokens.
    db_.assistant("late", "s", "u", 0, 1'735'660'799'999, {{"tokens", QwenWorkTestDatabase::tokens(1, 0)}});
    db_.assistant("next", "s", "u", 0, 1'735'660'800'000, {{"tokens", QwenWorkTestDatabase::tokens(2, 0)}});
    auto data = read();
    // The zone is put back before the check, so later tests in this process do not inherit it. A
    // variable that was unset is removed again, because an empty TZ is not the same as none.
    if (saved)
        ::setenv("TZ", saved->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(data.daily_totals,
              (std::map<std::string, std::uint64_t>{{"2024-12-31", 1}, {"2025-01-01", 2}}));
}

// Eight hours after 15:59:59.999 UTC is 23:59:59.999 in Shanghai, the last millisecond of year
// 9999 there. For the largest input, adding the offset would overflow, and the result is nothing.
TEST(QwenWorkDay, StopsAtTheLastRepresentableYear) {
    EXPECT_EQ(qwenwork_day(0), "1970-01-01");
    EXPECT_EQ(qwenwork_day(253'402'271'999'999), "9999-12-31");  // 15:59:59.999 UTC
    EXPECT_EQ(qwenwork_day(std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

// Three responses are needed: two of 2^63 - 1 add up to 2^64 - 2, which still fits, and the third
// goes past the end. The total then stays at the largest value instead of wrapping round to a
// small one.
TEST_F(QwenWorkDatabase, DailyTotalsStopAtTheLargestValue) {
    const auto big = std::numeric_limits<std::int64_t>::max();
    db_.assistant("a", "s", "u", 0, 1000, {{"tokens", QwenWorkTestDatabase::tokens(big, 0)}});
    db_.assistant("b", "s", "u", 0, 1000, {{"tokens", QwenWorkTestDatabase::tokens(big, 0)}});
    db_.assistant("c", "s", "u", 0, 1000, {{"tokens", QwenWorkTestDatabase::tokens(big, 0)}});
    EXPECT_EQ(read().daily_totals.begin()->second, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(QwenWorkDatabase, UnreadableRowsCostAWarningAndTheRestIsRead) {
    db_.user("u", "s", 1000);
    db_.assistant("a", "s", "u", 2000, 3000, {{"finish", "stop"}, {"tokens", kTokens}});
    db_.message("bad1", "s", 5, "{not json");
    db_.message("bad2", "s", 6, "");
    // The integer 7 stands where the other rows have a text id, so the row itself is refused
    // although its metadata {} is valid JSON. The session row below has an integer in its second
    // column in the same way.
    db_.exec("INSERT INTO message VALUES (7, 's', 7, '{}');");
    db_.exec("INSERT INTO session VALUES ('p', 5);");
    auto data = read();
    EXPECT_EQ(data.turns.records.size(), 1u);
    // Failures are grouped by kind with a count, so two bad metadata texts give one warning.
    EXPECT_EQ(data.turns.warnings,
              (std::vector<std::string>{
                  "provider returned invalid data: Invalid QwenWork session row (1 row)",
                  "provider returned invalid data: Invalid QwenWork message row (1 row)",
                  "provider returned invalid data: Invalid QwenWork message metadata (2 rows)"}));
}

// For turns, a missing database means no usage yet and is a success with empty lists; the full
// read reports an error. Neither call may create the file, which SQLite does by default when it
// opens a path for writing.
TEST(QwenWorkDatabaseFile, MissingDatabaseIsEmptyForTurnsAndAnErrorForTheSnapshot) {
    TempDir home;
    auto turns = read_qwenwork_usage_data(home.path());
    ASSERT_TRUE(turns);
    EXPECT_TRUE(turns->records.empty() && turns->known_turn_keys.empty());
    auto data = read_qwenwork_database(home.path());
    ASSERT_FALSE(data);
    EXPECT_EQ(usage::provider_error_display(data.error()),
              "provider operation failed: Cannot read QwenWork native usage database");
    EXPECT_FALSE(std::filesystem::exists(home.path() / kQwenWorkDatabase));
}

TEST(QwenWorkDatabaseFile, MissingTableAndOtherFilesFailTheRead) {
    TempDir home;
    {
        // The inner scope ends the test's own database object before the file is read, removed and
        // replaced below.
        QwenWorkTestDatabase db(home.path());
        db.exec("DROP TABLE session;");
    }
    EXPECT_FALSE(read_qwenwork_database(home.path()));
    EXPECT_FALSE(read_qwenwork_usage_data(home.path()));
    std::filesystem::remove(home.path() / kQwenWorkDatabase);
    home.write(std::filesystem::path(kQwenWorkDatabase), "not a database at all, just text");
    EXPECT_FALSE(read_qwenwork_database(home.path()));
}

TEST(QwenWorkDatabaseFile, ReadsAWalDatabaseAndLeavesTheFileAsItWas) {
    TempDir home;
    QwenWorkTestDatabase db(home.path(), JournalMode::Wal);
    db.user("u", "s", 1000);
    db.assistant("a", "s", "u", 2000, 3000, {{"finish", "stop"}, {"tokens", kTokens}});
    // Moves the pages from the write-ahead log into the main file and cuts the log to zero length,
    // so the bytes saved next already hold both messages. The writer stays open during the read.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    const auto before = read_text(db.path());
    auto data = read_qwenwork_database(home.path());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->turns.records.size(), 1u);
    EXPECT_EQ(read_text(db.path()), before);
}

TEST(QwenWorkDatabaseFile, AWriterHoldingTheLockGivesAnErrorNotAHang) {
    TempDir home;
    QwenWorkTestDatabase db(home.path());
    db.user("u", "s", 1000);
    const auto before = read_text(db.path());
    // An exclusive transaction shuts out readers when a rollback journal is used; in WAL mode they
    // could still read, and the test would not meet the lock.
    db.exec("BEGIN EXCLUSIVE; INSERT INTO session VALUES ('held', NULL);");
    const auto started = std::chrono::steady_clock::now();
    auto data = read_qwenwork_database(home.path());
    const auto waited = std::chrono::steady_clock::now() - started;
    // Ends the transaction before the checks, so the file can be compared with its earlier bytes
    // and the inserted session is gone.
    db.exec("ROLLBACK;");
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().text, "Cannot read QwenWork native usage database");
    // The busy timeout is 500 ms; anything near a hang would be far beyond this.
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    // The lower limit shows that the read waited for the lock instead of failing at once; this
    // wide upper one leaves room for a slow machine.
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(read_text(db.path()), before);
}

}  // namespace
}  // namespace kestrelon::native
