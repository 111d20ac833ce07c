// The built `kestrelon` started as Claude Code starts its status-line command: the status JSON on
// standard input, the line read from standard output, and SIGTERM at the next refresh when it is
// still running.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/status_cache.hpp"
#include "kestrelon/claude_code/status_line_capture.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/test_support/claude_cli.hpp"
#include "kestrelon/test_support/data_files.hpp"
#include "kestrelon/test_support/fake_claude_cli.hpp"
#include "kestrelon/test_support/process_state.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The fixture's limits are 42.4 and 7.6 percent, so this line also pins the rounding to whole
// percents: 42.4 gives 42% and 7.6 gives 8%.
constexpr std::string_view kOwnLineAfterTurn = "[Opus 5.5] | 5h: 42% | 7d: 8%\n";
constexpr std::string_view kFailure = "kestrelon-desktop: ";

// A failed read comes back as text instead of ending the test, so a comparison shows the reason in
// its mismatch. Callers that convert the result with std::stoi get an exception in that case.
// Reads are bounded at 1 << 20 bytes.
std::string read_text(const fs::path& path) {
    auto text = platform::read_bounded(path, 1 << 20);
    return text ? *text : "<unreadable: " + text.error().message + ">";
}

std::string fixture(std::string_view name) {
    return read_text(test_support::data_file(name));
}

// Lists one level only. The set makes the result independent of directory order, and comparing it
// whole also catches files nobody expected.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A JSON object of exactly `size` bytes whose model is "Big".
std::string status_of_size(std::size_t size) {
    // The fixed parts take 39 and 2 bytes, so a size of 524'288 gets 524'247 filler characters.
    // `size` must be at least 41, because the subtraction is unsigned and would wrap around below
    // that.
    const std::string head = R"({"model":{"display_name":"Big"},"pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// A home folder with Claude Code's configuration folder and a scripted Claude CLI outside it, named by
// CLAUDE_BINARY, which answers the account lookup of a new observation.
class HookMode : public ::testing::Test {
protected:
    HookMode() : cli_(root_.path() / "cli" / "claude", {}) { fs::create_directories(config()); }

    fs::path home() const { return root_.path() / "home"; }
    fs::path config() const { return home() / ".claude"; }
    fs::path cache_path() const { return config() / "kestrelon-status.json"; }
    // May be called repeatedly, since creating an existing folder is no error. It lies outside
    // home(), so files put here never show up when a test lists config().
    fs::path scratch() const {
        fs::create_directories(root_.path() / "scratch");
        return root_.path() / "scratch";
    }

    // HOME leads the program to the temporary home, which is how its cache lands at cache_path().
    // All three streams are pipes, so tests can feed the input and compare both outputs exactly.
    platform::ProcessSpec command() const {
        return {.program = KESTRELON_EXECUTABLE,
                .arguments = {"capture-claude-status"},
                .stdin_mode = platform::StreamMode::Pipe,
                .stdout_mode = platform::StreamMode::Pipe,
                .stderr_mode = platform::StreamMode::Pipe,
                .environment = std::map<std::string, std::string>{{"HOME", home().string()},
                                                                  {"PATH", "/usr/bin:/bin"},
                                                                  {"CLAUDE_BINARY", cli_.path().string()}},
                .working_directory = home()};
    }

    // Only a run that could not be carried out throws; a nonzero exit code is returned for the
    // test to judge. Google Test's fatal assertions need a void function, so a helper with a
    // result reports failure by exception.
    platform::RunOutput capture(std::string input) const {
        auto output =
            platform::system_process_runner().run(command(), {.deadline = 30s, .stdin_text = input});
        if (!output)
            throw std::runtime_error(output.error().message);
        return std::move(*output);
    }

    claude_code::ClaudeStatusCache cache() const {
        auto cache = claude_code::read_status_cache(cache_path());
        if (!cache)
            throw std::runtime_error(cache.error().text);
        return *cache;
    }

    // Saves `command` as the user's own status line, the way installation leaves it.
    void save_previous_command(const std::string& command) const {
        const json backup{{"previousStatusLine", {{"type", "command"}, {"command", command}}},
                          {"schemaVersion", 1}};
        // A failure here returns from this helper only, although the test is marked as failed.
        ASSERT_TRUE(
            platform::replace_file_atomically(config() / "kestrelon-statusline-backup.json", backup.dump(2)));
    }

    // Must stay declared before `cli_`, whose initializer uses this folder's path; members are
    // built in declaration order.
    test_support::TempDir root_;
    test_support::FakeClaudeCli cli_;
};

TEST_F(HookMode, RecordsATurnsLimitsWithTheAccountAndPrintsItsOwnLine) {
    const auto status = fixture("claude-status-after-turn.json");
    const auto output = capture(status);
    EXPECT_EQ(output.status.code, 0);
    EXPECT_EQ(output.stdout_text, kOwnLineAfterTurn);
    EXPECT_EQ(output.stderr_text, "");

    const auto first = cache();
    // The cache keeps the limits unrounded; whole percents appear only in the printed line.
    EXPECT_EQ(first.rate_limits.five_hour, (claude_code::ClaudeRateLimitWindow{42.4, 1'797'546'761}));
    EXPECT_EQ(first.rate_limits.seven_day, (claude_code::ClaudeRateLimitWindow{7.6, 1'797'975'161}));
    EXPECT_EQ(first.claude_version, "2.1.351");
    EXPECT_EQ(first.capture_count, 1u);
    EXPECT_TRUE(first.saw_api_response);
    // Recomputing the key from the same status and the stored limits ties the saved observation to
    // this input.
    EXPECT_EQ(first.quota_observation_key,
              claude_code::status_observation_key(json::parse(status), first.rate_limits));
    ASSERT_TRUE(first.account_identity);
    EXPECT_EQ(first.account_identity->email, "user@example.com");
    EXPECT_EQ(cli_.auth_status_calls(), 1);

    // The file is the whole record exactly as the cache writer lays it out, nothing more.
    const test_support::TempDir elsewhere;
    // Writing the parsed record out again and comparing the two texts exposes a field the reader
    // would ignore as well as any difference in layout.
    ASSERT_TRUE(claude_code::write_status_cache(elsewhere.path() / "expected.json", first));
    EXPECT_EQ(read_text(cache_path()), read_text(elsewhere.path() / "expected.json"));

    // The next refresh with the same status knows the observation and its account: no CLI is asked.
    const auto again = capture(status);
    EXPECT_EQ(again.status.code, 0);
    EXPECT_EQ(again.stdout_text, kOwnLineAfterTurn);
    const auto second = cache();
    // Only the count moves on, from 1 to 2. Both timestamps stay at the first capture, because a
    // repeated status is not a new observation.
    EXPECT_EQ(second.capture_count, 2u);
    EXPECT_EQ(second.first_captured_at, first.first_captured_at);
    EXPECT_EQ(second.quota_observed_at, first.quota_observed_at);
    EXPECT_EQ(second.account_identity, first.account_identity);
    EXPECT_EQ(cli_.auth_status_calls(), 1);
}

// The defaults describe a success: exit code 0, an error text that must be exactly empty, and a
// written cache. Failing rows therefore spell out every field.
struct InputCase {
    std::string name;
    std::string input;
    int exit_code = 0;
    std::string output;
    // The whole error line, or its start when `error_is_prefix`.
    std::string error;
    bool error_is_prefix = false;
    bool cache_written = true;
    // Google Test calls this when it describes a parameter, which keeps the half-megabyte inputs
    // out of its messages.
    friend void PrintTo(const InputCase& row, std::ostream* out) { *out << row.name; }
};

// HookMode already derives from testing::Test, so only the parameter interface is added here;
// TestWithParam would bring in a second Test base.
class HookInput : public HookMode, public testing::WithParamInterface<InputCase> {};

// Whatever arrives, Claude Code gets a line to show; bad input also gets one reason on standard
// error and exit code 1, and leaves the cache alone.
TEST_P(HookInput, AlwaysPrintsALine) {
    const auto& row = GetParam();
    const auto output = capture(row.input);
    EXPECT_EQ(output.status.code, row.exit_code);
    EXPECT_EQ(output.stdout_text, row.output);
    if (row.error_is_prefix) {
        EXPECT_TRUE(output.stderr_text.starts_with(row.error)) << output.stderr_text;
        EXPECT_TRUE(output.stderr_text.ends_with("\n")) << output.stderr_text;
        // The first newline must be the last character, so the message is exactly one line
        // whatever detail follows the prefix.
        EXPECT_EQ(output.stderr_text.find('\n'), output.stderr_text.size() - 1) << output.stderr_text;
    } else {
        EXPECT_EQ(output.stderr_text, row.error);
    }
    // Each row gets its own fresh home, so an existing cache can only come from this run.
    EXPECT_EQ(fs::exists(cache_path()), row.cache_written);
}

const std::string kInvalidJson = std::string(kFailure) + "Invalid Claude status line JSON: ";

// The size rows sit on both sides of the limit: 524'288 bytes pass and 524'289 fail. "NotText"
// gives its length of 10 explicitly, because the zero byte would otherwise end the string after
// two bytes. Row names become test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, HookInput,
    testing::Values(
        InputCase{"StatusAtStartUp", fixture("claude-status-at-start.json"), 0, "[Opus 5.5]\n"},
        InputCase{"EmptyArray", "[]", 0, "[Claude]\n"},
        InputCase{"LargestInput", status_of_size(524'288), 0, "[Big]\n"},
        InputCase{"OneByteTooMany", status_of_size(524'289), 1, "[Claude]\n",
                  std::string(kFailure) + "Claude status line input is too large\n", false, false},
        InputCase{"Empty", "", 1, "[Claude]\n", kInvalidJson, true, false},
        InputCase{"CutShort", R"({"model": {"display_name": )", 1, "[Claude]\n", kInvalidJson, true, false},
        InputCase{"NotText", std::string("\xff\xfe\0garbage", 10), 1, "[Claude]\n", kInvalidJson, true,
                  false},
        InputCase{"TwoDocuments", "{} {}", 1, "[Claude]\n", kInvalidJson, true, false}),
    [](const auto& row) { return row.param.name; });

TEST_F(HookMode, StillPrintsItsLineWhenTheCacheCannotBeWritten) {
    // A folder in the cache file's place makes the write fail even for root, whom permission bits
    // would not stop.
    fs::create_directories(cache_path());
    const auto output = capture(fixture("claude-status-after-turn.json"));
    EXPECT_EQ(output.status.code, 0);
    EXPECT_EQ(output.stdout_text, kOwnLineAfterTurn);
    EXPECT_EQ(output.stderr_text, "");
    EXPECT_TRUE(fs::is_directory(cache_path()));
    EXPECT_TRUE(fs::is_empty(cache_path()));
    // No temporary file of the failed replacement stays behind.
    EXPECT_EQ(names_in(config()), std::set<std::string>{"kestrelon-status.json"});
}

TEST_F(HookMode, AStandardOutputThatCannotBeWrittenIsReportedWithTheSystemsText) {
    platform::ProcessSpec shell_command = command();
    shell_command.program = "/bin/sh";
    // The shell takes the first operand after the script as $0, here the executable. `exec`
    // replaces the shell with it, so the exit code is the program's own. Every write to /dev/full
    // fails with ENOSPC, error 28 on Linux.
    shell_command.arguments = {"-c", "exec \"$0\" capture-claude-status > /dev/full", KESTRELON_EXECUTABLE};
    auto output = platform::system_process_runner().run(
        shell_command, {.deadline = 30s, .stdin_text = fixture("claude-status-after-turn.json")});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->status.code, 1);
    EXPECT_EQ(output->stderr_text, std::string(kFailure) + "No space left on device (os error 28)\n");
    EXPECT_EQ(cache().capture_count, 1u) << "the capture is recorded before the line is printed";
}

TEST_F(HookMode, PrintsTheUsersOwnLineFedWithTheSameInput) {
    const auto recorder = test_support::write_status_recorder(scratch(), "users own line");
    save_previous_command(recorder.string());
    const auto status = fixture("claude-status-after-turn.json");

    const auto output = capture(status);
    EXPECT_EQ(output.status.code, 0);
    EXPECT_EQ(output.stdout_text, "users own line\n");
    EXPECT_EQ(output.stderr_text, "");
    // One entry equal to the input shows that the command ran once and received the status byte
    // for byte.
    EXPECT_EQ(test_support::recorded_statuses(scratch()), std::vector<std::string>{status});
    EXPECT_EQ(cache().capture_count, 1u);
}

// Claude Code ends a status-line command that is still running when the next refresh starts. The
// user's command started by the hook, and what that command started in turn, end with it.
TEST_F(HookMode, SigtermWhileTheUsersCommandRunsEndsItsGroupAndKeepsTheCacheWhole) {
    const auto pids = scratch();
    // The sleeper's id is written to a temporary name and then renamed, so "sleeper" appears only
    // when complete, and by then "command" is complete too. `wait` keeps the shell running beside
    // its background child.
    save_previous_command("echo $$ > '" + (pids / "command").string() + "'; sleep 30 & echo $! > '" +
                          (pids / "sleeper.tmp").string() + "'; mv '" + (pids / "sleeper.tmp").string() +
                          "' '" + (pids / "sleeper").string() + "'; wait");

    auto child = platform::system_process_runner().spawn(command());
    ASSERT_TRUE(child) << child.error().message;
    {
        // The pipe's write end is held only within this block; the hook sees the end of its input
        // once that end is closed.
        auto input = (*child)->take_stdin();
        const auto text = fixture("claude-status-after-turn.json");
        std::string_view status = text;
        while (!status.empty()) {
            // A pipe may accept fewer bytes than offered, so the loop drops what was taken and
            // offers the rest.
            const auto written = ::write(input.get(), status.data(), status.size());
            ASSERT_GT(written, 0) << std::strerror(errno);
            status.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(pids / "sleeper") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(pids / "sleeper")) << "the user's command never started";
    const pid_t command_pid = std::stoi(read_text(pids / "command"));
    const pid_t sleeper_pid = std::stoi(read_text(pids / "sleeper"));
    // Without a living sleeper at this point, finding it gone later would prove nothing.
    ASSERT_FALSE(test_support::process_gone(sleeper_pid));

    // The signal goes to the hook's process alone, so the user's command and its child can only
    // end early through what the hook does.
    ASSERT_EQ(::kill((*child)->pid(), SIGTERM), 0);
    auto status = (*child)->wait_for(10s);
    ASSERT_TRUE(status) << status.error().message;
    // An error from the wait and a wait that ran out are separate results; an empty value means
    // the hook was still running after 10 seconds.
    ASSERT_TRUE(status->has_value()) << "the hook outlived SIGTERM";
    EXPECT_EQ((*status)->code, claude_code::kStoppedExitCode);

    // The waits after the signal add up to at most 20 seconds, less than the sleeper's 30, so it
    // cannot pass by finishing on its own.
    EXPECT_TRUE(test_support::wait_until_gone(command_pid, 5s));
    EXPECT_TRUE(test_support::wait_until_gone(sleeper_pid, 5s));

    // The cache was written before the user's command started, and written whole.
    const auto written = cache();
    EXPECT_EQ(written.capture_count, 1u);
    EXPECT_EQ(written.rate_limits.five_hour, (claude_code::ClaudeRateLimitWindow{42.4, 1'797'546'761}));
    // The exact set also rules out a temporary file left behind by the interrupted run.
    EXPECT_EQ(names_in(config()),
              (std::set<std::string>{"kestrelon-status.json", "kestrelon-statusline-backup.json"}));
}

}  // namespace
}  // namespace kestrelon::desktop
