/*
 * Drives turn metric reads through engine_dispatch against a temporary HOME, so both log sources
 * run their full path from folder listing to reply. The HostileLogs fixture keeps one engine and
 * one fake clock for a whole test, and the engine's memory of earlier reads is part of what is
 * tested. A typical case writes a log, reads once to set the starting point, moves the clock,
 * changes the files and reads again, expecting only the turns added since. The last test checks
 * the cap on listed files directly, without an engine.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kestrelon/engine/engine.hpp"
#include "kestrelon/engine/session_log_tail.hpp"
#include "kestrelon/engine/turn_metrics.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/hostile_files.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

// The two log sources over files and folders built to hurt a reader: each case must finish and
// answer, with a warning naming what was passed over. Costs are printed; bounds on them live in
// the benchmarks.
namespace kestrelon::engine {
namespace {

using nlohmann::json;

constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

struct LogSource {
    std::string name;
    std::string id;
    std::string folder;  // the source's root below HOME
    // Ends with a newline, so copies can be joined and further text can be appended as a new line.
    std::string turn;    // the lines of one finished turn

    friend void PrintTo(const LogSource& source, std::ostream* out) { *out << source.name; }
};

// The turn is opened by a turn_context line and closed by a task_complete line with the same
// turn_id, with its token use reported in between.
const LogSource kCodex{
    "Codex", "codex", ".codex/sessions",
    R"({"timestamp":"2025-12-01T09:00:00Z","type":"turn_context","payload":{"turn_id":"t","model":"gpt-5"}})"
    "\n"
    R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"output_tokens":7}}}})"
    "\n"
    R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"t"}})"
    "\n"};
// Here two lines make a finished turn: the user's message and an assistant message whose
// stop_reason is end_turn.
const LogSource kClaude{
    "ClaudeCode", "claude_code", ".claude/projects",
    R"({"type":"user","timestamp":"2025-12-01T09:00:00Z","message":{"content":"hi"}})"
    "\n"
    R"({"type":"assistant","timestamp":"2025-12-01T09:00:02Z","message":{"id":"m","model":"claude-x",)"
    R"("stop_reason":"end_turn","usage":{"output_tokens":6}}})"
    "\n"};

class HostileLogs : public testing::TestWithParam<LogSource> {
protected:
    // Names just the source under test, so the other one cannot add turns or warnings to the
    // reply.
    json read() {
        auto response = engine_dispatch(
            engine_, EngineRequest{"turn.metrics.read", json{{"providerIds", {GetParam().id}}}, 1});
        EXPECT_FALSE(response.error) << response.error->message;
        return response.result.value_or(json());
    }

    std::filesystem::path log(const std::string& name) const {
        return home_.path() / GetParam().folder / "p" / name;
    }

    static void append(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::app) << text;
    }

    // A reply holds grouped records rather than single turns, so the number of turns is the sum of
    // the group counts.
    static std::int64_t turns(const json& reply) {
        std::int64_t count = 0;
        for (const auto& group : reply["groups"])
            count += group["count"].get<std::int64_t>();
        return count;
    }

    // A reply without a warnings member gives the text of an empty array, so callers can search
    // the result either way.
    static std::string warnings(const json& reply) { return reply.value("warnings", json::array()).dump(); }

    // Moves the fake clock, so tests need not sleep, even for a span of 15 days.
    void later(std::chrono::seconds by = std::chrono::seconds(60)) { clock_.advance(by); }

    // The order of these members matters: engine_ is initialised from the path of home_ and the
    // address of clock_, and it is destroyed before both.
    test_support::TempDir home_;
    // Starts at the real time because files written by the tests get real modification times,
    // against which their idle time is judged.
    test_support::FakeClock clock_{platform::unix_time_seconds()};
    Engine engine_{usage::ProviderRegistry{}, PlatformInfo{"linux", "x86_64"},
                   EngineSeams{platform::Environment({{"HOME", home_.path().string()}}), &clock_}};
};

TEST_P(HostileLogs, AGibibyteWithoutALineFeedIsPassedOverAsOneLineAndTheNextTurnCounts) {
    append(log("s.jsonl"), GetParam().turn);
    read();
    later();
    // Created before the long line is added, so the reported cost spans both of the following
    // reads.
    test_support::ReadCost cost;
    test_support::append_sparse_line(log("s.jsonl"), kGiB);
    // Nothing of the open line is held between reads.
    EXPECT_EQ(turns(read()), 0);
    later();
    // The line feed ends the huge line, so the turn after it starts on a line of its own. Only now
    // is the line complete, at 64 times the 16 MiB limit, and the warning counts it once.
    append(log("s.jsonl"), "\n" + GetParam().turn);
    const json reply = read();
    cost.report(GetParam().name + " 1 GiB line");
    EXPECT_EQ(turns(reply), 1);
    EXPECT_NE(warnings(reply).find("Passed over 1 line longer than 16 MiB in "), std::string::npos)
        << warnings(reply);
    EXPECT_NE(warnings(reply).find("s.jsonl"), std::string::npos);
}

// Ten times the listing's cap of 2,000 files: a hundred thousand take minutes to create on a
// loaded CI machine and exercise nothing more.
TEST_P(HostileLogs, ReadsOnlyTheNewestFilesOfTwentyThousand) {
    const auto folder = home_.path() / GetParam().folder / "many";
    std::filesystem::create_directories(folder);
    for (int index = 0; index < 20'000; ++index)
        std::ofstream(folder / (std::to_string(index) + ".jsonl")) << "{}\n";
    test_support::ReadCost cost;
    // Sets the starting point with only the small files present, so the turn in new.jsonl is new
    // to the second read.
    read();
    later();
    append(log("new.jsonl"), GetParam().turn);
    const json reply = read();
    cost.report(GetParam().name + " 20k small files");
    EXPECT_EQ(turns(reply), 1);
}

// The engine must remember how far it had read even while the file is out of the listing.
// Otherwise the two old turns would be counted again on its return, giving 3 instead of 1.
TEST_P(HostileLogs, AFileResumedAfterFourteenIdleDaysReportsOnlyItsNewTurns) {
    const auto path = log("idle.jsonl");
    append(path, GetParam().turn + GetParam().turn);
    read();
    // Idle for 15 days: the file leaves the listing.
    later(std::chrono::hours(24 * 15));
    EXPECT_EQ(turns(read()), 0);
    append(path, GetParam().turn);
    // The append stamps the file with real time, which is 15 days behind the fake clock. Moving
    // the stamp forward makes the file look fresh and brings it back into the listing.
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() + std::chrono::hours(24 * 15));
    later();
    EXPECT_EQ(turns(read()), 1);
}

TEST_P(HostileLogs, AFolderThatCannotBeListedIsPassedOverWithAWarning) {
    append(log("s.jsonl"), GetParam().turn);
    // Opens the log and its parent folders below HOME, because the child process gives up its
    // privileges and must still append to the log and create a folder beside it.
    for (auto entry = log("s.jsonl"); entry != home_.path(); entry = entry.parent_path())
        std::filesystem::permissions(entry, std::filesystem::perms::all);

    // Permission bits do not stop root, so the check has to run unprivileged. EXPECT_EXIT does
    // this in a child process, which leaves the other tests' privileges alone. The parent sees
    // only the exit code and stderr, so a wrong turn count is reported as code 3 and the warnings
    // are printed for the pattern to match.
    EXPECT_EXIT(
        {
            test_support::become_unprivileged(home_.path());
            const auto locked = home_.path() / GetParam().folder / "locked";
            std::filesystem::create_directory(locked);
            std::filesystem::permissions(locked, std::filesystem::perms::none);
            read();
            later();
            append(log("s.jsonl"), GetParam().turn);
            const json reply = read();
            if (turns(reply) != 1)
                std::_Exit(3);
            std::cerr << warnings(reply);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "Passed over 1 folder that cannot be listed: .*locked");
}

TEST_P(HostileLogs, ARootThatCannotBeListedIsAWarningOfTheRead) {
    const auto root = home_.path() / GetParam().folder;
    std::filesystem::create_directories(root);
    // Removing and recreating the root needs write access to its parent folder.
    std::filesystem::permissions(root.parent_path(), std::filesystem::perms::all);

    // The child replaces the root with a folder of its own, since only the owner may change a
    // folder's permissions without privileges. An unreadable subfolder is passed over, but an
    // unreadable root fails the source as a whole, and that failure must arrive as a warning in an
    // ordinary reply.
    EXPECT_EXIT(
        {
            test_support::become_unprivileged(home_.path());
            std::filesystem::remove(root);
            std::filesystem::create_directory(root);
            std::filesystem::permissions(root, std::filesystem::perms::none);
            const json reply = read();
            std::cerr << warnings(reply);
            std::exit(reply["batchId"] == "" ? 0 : 3);
        },
        testing::ExitedWithCode(0), "provider operation failed: Cannot list .*: Permission denied");
}

INSTANTIATE_TEST_SUITE_P(Sources, HostileLogs, testing::Values(kCodex, kClaude),
                         [](const auto& row) { return row.param.name; });

TEST(SessionLogListing, KeepsTheNewestFilesOnly) {
    test_support::TempDir dir;
    const auto now = std::filesystem::file_time_type::clock::now();
    // Three files above the cap, so exactly f0, f1 and f2 must be left out.
    const std::size_t files = kMaxTailedLogFiles + 3;
    for (std::size_t index = 0; index < files; ++index) {
        const auto path = dir.path() / ("f" + std::to_string(index) + ".jsonl");
        std::ofstream(path) << "{}\n";
        // f0 is the oldest.
        std::filesystem::last_write_time(path, now - std::chrono::seconds(files - index));
    }
    auto listing = list_session_log_entries(dir.path(), platform::unix_time_seconds(), LogNameRule::AnyJsonl);
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->files.size(), kMaxTailedLogFiles);
    for (const auto& file : listing->files) {
        for (const char* oldest : {"f0.jsonl", "f1.jsonl", "f2.jsonl"})
            EXPECT_NE(file.path.filename(), oldest);
    }
}

}  // namespace
}  // namespace kestrelon::engine
