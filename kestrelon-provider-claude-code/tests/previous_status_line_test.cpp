#include "kestrelon/claude_code/previous_status_line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "kestrelon/platform/unique_fd.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/process_state.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

using Vars = std::map<std::string, std::string>;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Environment;
using test_support::TempDir;

platform::ProcessRunner& runner() {
    return platform::system_process_runner();
}

pid_t read_pid(const fs::path& file) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0)
            return pid;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

struct BackupCase {
    std::string name;
    std::optional<std::string> backup;
    std::optional<std::string> command;
};

void PrintTo(const BackupCase& row, std::ostream* out) {
    *out << row.name;
}

class PreviousCommandLookup : public testing::TestWithParam<BackupCase> {};

TEST_P(PreviousCommandLookup, TakesTheSavedCommandUnlessItIsOurOwn) {
    TempDir home;
    fs::create_directories(home.path() / ".claude");
    if (GetParam().backup)
        home.write(".claude/kestrelon-statusline-backup.json", *GetParam().backup);
    EXPECT_EQ(previous_status_line_command(Environment(Vars{{"HOME", home.path().string()}})),
              GetParam().command);
}

INSTANTIATE_TEST_SUITE_P(
    Backups, PreviousCommandLookup,
    testing::Values(
        BackupCase{"NoBackup", std::nullopt, std::nullopt},
        BackupCase{
            "SavedCommandUntrimmed",
            R"({"previousStatusLine": {"type": "command", "command": " ~/bin/line.sh "}, "schemaVersion": 1})",
            " ~/bin/line.sh "},
        BackupCase{"EmptyCommand", R"({"previousStatusLine": {"command": ""}})", ""},
        BackupCase{"OurOwnCommand",
                   R"({"previousStatusLine": {"command": "'/x/kestrelon' capture-claude-status"}})",
                   std::nullopt},
        BackupCase{"NullEntry", R"({"previousStatusLine": null, "schemaVersion": 1})", std::nullopt},
        BackupCase{"CommandNotText", R"({"previousStatusLine": {"command": 5}})", std::nullopt},
        BackupCase{"NotJson", "{", std::nullopt}),
    [](const auto& row) { return row.param.name; });

TEST(PreviousCommandLookup, IgnoresTheStatusCacheOverrideAndNeedsAConfigurationFolder) {
    TempDir home;
    home.write(".claude/kestrelon-statusline-backup.json",
               R"({"previousStatusLine": {"command": "echo hi"}})");
    EXPECT_EQ(
        previous_status_line_command(Environment(
            {{"HOME", home.path().string()}, {"KESTRELON_CLAUDE_STATUS_CACHE", "/elsewhere/cache.json"}})),
        "echo hi");
    EXPECT_EQ(previous_status_line_command(Environment()), std::nullopt);
}

struct RunCase {
    std::string name;
    std::string command;
    std::string output;
};

void PrintTo(const RunCase& row, std::ostream* out) {
    *out << row.name;
}

class PreviousCommandRun : public testing::TestWithParam<RunCase> {};

TEST_P(PreviousCommandRun, AnswersWhatTheCommandPrinted) {
    auto output =
        run_previous_status_line(runner(), GetParam().command, R"({"model": {"display_name": "Opus"}})");
    ASSERT_TRUE(output) << output.error().text;
    EXPECT_EQ(*output, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PreviousCommandRun,
    testing::Values(RunCase{"NewlineOnly", "echo", "\n"}, RunCase{"Nothing", "true", ""},
                    RunCase{"FailingExitCodeStillCounts", "echo mine; exit 1", "mine\n"},
                    RunCase{"ReadsTheStatusJson", "cat", R"({"model": {"display_name": "Opus"}})"},
                    RunCase{"StandardErrorIsDiscarded", "echo out; echo err >&2", "out\n"},
                    RunCase{"EmptyCommandRunsAsAnEmptyShellCommand", "", ""}),
    [](const auto& row) { return row.param.name; });

TEST(PreviousCommandRun, EndsTheWholeGroupOfASleeperAfterThreeSeconds) {
    TempDir dir;
    const auto pid_file = dir.path() / "grandchild.pid";
    const auto started = std::chrono::steady_clock::now();
    auto output = run_previous_status_line(
        runner(), "sleep 10 & echo $! > '" + pid_file.string() + "'; sleep 10", "{}");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind, usage::ProviderErrorKind::Operation);
    EXPECT_EQ(output.error().text, "Previous Claude status line timed out");
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 9s);
    const pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(test_support::wait_until_gone(grandchild));
}

TEST(PreviousCommandRun, NeverWaitsOnInputTheCommandDoesNotRead) {
    const std::string input(512 * 1024, ' ');
    auto printed = run_previous_status_line(runner(), "echo mine", input);
    ASSERT_TRUE(printed) << printed.error().text;
    EXPECT_EQ(*printed, "mine\n");

    const auto started = std::chrono::steady_clock::now();
    auto sleeper = run_previous_status_line(runner(), "sleep 10", input);
    ASSERT_FALSE(sleeper);
    EXPECT_EQ(sleeper.error().text, "Previous Claude status line timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
}

TEST(PreviousCommandRun, PassesAStopOnToTheCommandsGroup) {
    TempDir dir;
    const auto pid_file = dir.path() / "command.pid";
    const auto term_file = dir.path() / "term";
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    platform::UniqueFd stop_read(stop[0]);
    platform::UniqueFd stop_write(stop[1]);
    std::thread stopper([&] {
        if (read_pid(pid_file) > 0)
            (void)::write(stop_write.get(), "x", 1);
    });
    test_support::FakeClock clock;
    auto output = run_previous_status_line(
        runner(),
        // `wait` returns as soon as the signal arrives, so the trap runs within the runner's short
        // grace even on a loaded machine; a foreground `sleep` would hold the trap until it ended.
        "trap 'echo term > \"" + term_file.string() + "\"; exit 0' TERM; echo $$ > '" + pid_file.string() +
            "'; while :; do sleep 1 & wait $!; done",
        "{}", ChildBudget(clock, clock.monotonic_now() + 60s, stop_read.get()));
    stopper.join();
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().text, "Previous Claude status line was stopped");
    EXPECT_TRUE(test_support::wait_until_gone(read_pid(pid_file)));
    std::ifstream term(term_file);
    std::string seen;
    term >> seen;
    EXPECT_EQ(seen, "term");
}

}  // namespace
}  // namespace kestrelon::claude_code
