/*
 * Runs read_qwenwork_database over a fresh temporary home that each table row fills in its own
 * way, then compares the outcome with the row. A row expects either an exact error text or one
 * record with a single warning, and FinishesAndAnswers chooses between them by whether the error
 * text is empty. The rows that expect a warning put their oddity beside a normal turn, so the
 * count of one shows the reader went on. A separate test at the end fixes the day boundary used
 * when the zone is unknown.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kestrelon/native/qwenwork_database.hpp"
#include "kestrelon/test_support/hostile_files.hpp"
#include "kestrelon/test_support/qwenwork_test_database.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

// The QwenWork reader over databases built to hold it: each must finish and answer, with an error
// or a warning saying what was refused.
namespace kestrelon::native {
namespace {

using nlohmann::json;
using test_support::QwenWorkTestDatabase;
using test_support::TempDir;

// Input and output add up to 120, the day total the last test expects.
const json kTokens = QwenWorkTestDatabase::tokens(100, 20);

// One finished turn, so a case shows whether the rest is still read.
void one_turn(QwenWorkTestDatabase& db) {
    db.session("s");
    db.user("u", "s", 1'000);
    // The answer names prompt "u" in the same session, and the reader joins the two into the
    // single record that the parameterized test counts.
    db.assistant("a", "s", "u", 2'000, 3'000, {{"finish", "stop"}, {"tokens", kTokens}});
}

// One case: how to fill the home, how to read it, and one of two outcomes. When `error` is set,
// `warning` is not looked at.
struct HostileDatabase {
    std::string name;
    // Gets the home and not the database path, so the folders below the home must be made here, by
    // QwenWorkTestDatabase or database_at.
    std::function<void(const std::filesystem::path& home)> build;
    QwenWorkReadOptions options;
    // The error's display text, or empty when the read answers.
    std::string error;
    // A warning the answer carries, with the one turn read.
    std::string warning;

    // GoogleTest finds this by argument-dependent lookup; otherwise it would print the struct as
    // raw bytes.
    friend void PrintTo(const HostileDatabase& row, std::ostream* out) { *out << row.name; }
};

class QwenWorkHostile : public testing::TestWithParam<HostileDatabase> {};

TEST_P(QwenWorkHostile, FinishesAndAnswers) {
    const HostileDatabase& row = GetParam();
    TempDir home;
    row.build(home.path());
    // Created once the build is done, so building the database does not fall between its creation
    // and its report.
    test_support::ReadCost cost;
    auto data = read_qwenwork_database(home.path(), row.options);
    cost.report("QwenWork " + row.name);
    if (!row.error.empty()) {
        // A fatal check, because the next line calls error(), which is valid only on a failed
        // result.
        ASSERT_FALSE(data);
        EXPECT_EQ(usage::provider_error_display(data.error()), row.error);
        return;
    }
    // The streamed error() is evaluated only if the assertion fails, so it never runs on a good
    // result.
    ASSERT_TRUE(data) << data.error().text;
    EXPECT_EQ(data->turns.records.size(), 1u);
    // Must be fatal: the next line reads element 0.
    ASSERT_EQ(data->turns.warnings.size(), 1u);
    EXPECT_EQ(data->turns.warnings[0], row.warning);
}

const std::string kRefused = "provider operation failed: Cannot read QwenWork native usage database: ";

// Makes the parent folders but not the file, so a caller can put a pipe or a link at the path.
// Folders that already exist are no error, so it also works after a real database was built there.
std::filesystem::path database_at(const std::filesystem::path& home) {
    const auto path = home / kQwenWorkDatabase;
    std::filesystem::create_directories(path.parent_path());
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QwenWorkHostile,
    testing::Values(
        HostileDatabase{"RecursiveView",
                        [](const auto& home) {
                            // The database starts complete, so the refusal comes from `message`
                            // being a view and not from a table that is absent.
                            QwenWorkTestDatabase db(home);
                            one_turn(db);
                            // A view that never ends: SQLite would spill it to a temporary file for ever.
                            db.exec(
                                "DROP TABLE message; CREATE VIEW message AS WITH RECURSIVE "
                                "r(id,session_id,time_created,data) AS (SELECT 1,'s',1,'{}' UNION ALL SELECT "
                                "id+1,'s',1,'{}' FROM r) SELECT * FROM r;");
                        },
                        {},
                        kRefused + "message and session must be tables"},
        HostileDatabase{"NamedPipe",
                        [](const auto& home) { ::mkfifo(database_at(home).c_str(), 0600); },
                        {},
                        kRefused + "not a regular file"},
        HostileDatabase{
            "LinkToDevZero",
            [](const auto& home) { std::filesystem::create_symlink("/dev/zero", database_at(home)); },
            {},
            kRefused + "not a regular file"},
        HostileDatabase{"NamedPipeForItsJournal",
                        [](const auto& home) {
                            // The main file is an ordinary database here; only its "-wal"
                            // companion is a pipe. Opening a pipe to read normally blocks until a
                            // writer appears.
                            QwenWorkTestDatabase db(home);
                            one_turn(db);
                            ::mkfifo((database_at(home).native() + "-wal").c_str(), 0600);
                        },
                        {},
                        kRefused + "not a regular file"},
        HostileDatabase{"ReadPastItsDeadline",
                        [](const auto& home) {
                            // Unlike the view above, this recursion stops at 200,000 and its rows
                            // are stored, so building ends and only the 1 ms deadline makes the
                            // read fail.
                            QwenWorkTestDatabase db(home);
                            one_turn(db);
                            // Enough rows that sorting them takes longer than the deadline.
                            db.exec(
                                "INSERT INTO message SELECT 'm'||x,'s',x,'{}' FROM (WITH RECURSIVE c(x) AS "
                                "(SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<200000) SELECT x FROM c);");
                        },
                        {.deadline = std::chrono::milliseconds(1)},
                        kRefused + "timed out"},
        HostileDatabase{
            "MetadataOverTheCap",
            [](const auto& home) {
                QwenWorkTestDatabase db(home);
                one_turn(db);
                // The padding alone is as long as the cap, so the key, quotes and braces around it
                // push the text over. This prompt has no answer, so the one record still comes
                // from one_turn.
                db.user("big", "s", 5'000, {{"padding", std::string(kMaxQwenWorkMessageChars, 'x')}});
            },
            {},
            "",
            "provider returned invalid data: QwenWork message data longer than 4 MiB characters "
            "passed over (1 row)"},
        HostileDatabase{"ZoneMissingFromTheDatabase",
                        [](const auto& home) {
                            QwenWorkTestDatabase db(home);
                            one_turn(db);
                        },
                        {.zone_name = "Mars/Olympus"},
                        "",
                        "Time zone Mars/Olympus is missing from the time-zone database; days are counted at "
                        "UTC+08:00"}),
    [](const auto& row) { return row.param.name; });

TEST(QwenWorkDays, WithoutTheZoneDaysAreCountedAtUtcPlusEight) {
    TempDir home;
    {
        QwenWorkTestDatabase db(home.path());
        db.session("s");
        // The prompt lies in 1970, so a day taken from its time instead of the answer's would show
        // up as 1970-01-01.
        db.user("u", "s", 1'000);
        // 2025-03-01T16:30:00Z is already 2 March at UTC+8.
        db.assistant("a", "s", "u", 1'740'846'600'000, 1'740'846'600'000,
                     {{"finish", "stop"}, {"tokens", kTokens}});
    }
    auto data = read_qwenwork_database(home.path(), {.zone_name = "Mars/Olympus"});
    ASSERT_TRUE(data);
    // 16:30 UTC plus eight hours is 00:30 the next day, so the 120 tokens (100 + 20) fall on 2
    // March; counting in UTC would give 2025-03-01.
    EXPECT_EQ(data->daily_totals, (std::map<std::string, std::uint64_t>{{"2025-03-02", 120}}));
}

}  // namespace
}  // namespace kestrelon::native
