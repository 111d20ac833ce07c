/*
 * Drives whole conversations with a scripted CLI on a real pseudo-terminal and checks how each
 * ends. converse() starts the CLI in the mode that its settings choose, lets drive_usage_screen
 * work the terminal, stops the process and hands back the result, the progress and the CLI's
 * journal. One test follows the exact order of keys and commands, a table runs the modes that end
 * in windows or in a particular failure, and a last test looks at a trust dialog that does not go
 * away.
 */
#include "kestrelon/claude_code/usage_screen_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "kestrelon/platform/clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

// A journal that was not written gives an empty list, not an error.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One conversation with the scripted CLI in a mode.
struct Conversation {
    // Either the windows with their account or the reason why there are none.
    std::expected<CachedUsage, ProbeFailure> result;
    // Filled in by reference during the session, so it tells how far the conversation came even
    // when `result` is a failure.
    UsageScreenProgress progress;
    std::vector<std::string> journal;
};

// Uses the real clock, so `budget` is time that the test truly spends when the CLI does not
// finish. Each call has its own folder and process, which keeps conversations from seeing one
// another's journal.
Conversation converse(const std::map<std::string, std::string>& settings, std::chrono::milliseconds budget) {
    TempDir dir;
    platform::TerminalCommand command;
    command.program = KESTRELON_FAKE_CLAUDE_TUI;
    // The variables of the CLI are listed here; the mode and the trust setting arrive through
    // `settings` below.
    command.environment = {{"TERM", "xterm-256color"},
                           {"KESTRELON_FAKE_CLAUDE_JOURNAL", (dir.path() / "journal").string()}};
    command.environment.insert(settings.begin(), settings.end());
    command.working_directory = dir.path();
    command.size = kUsageTerminalSize;
    auto terminal = platform::PseudoTerminal::create(command);
    // Without a terminal there is nothing to drive. The test is marked as failed here, and the
    // empty failure returned gives the caller a Conversation it can still read.
    if (!terminal) {
        ADD_FAILURE() << terminal.error().message;
        return {std::unexpected(ProbeFailure{}), {}, {}};
    }
    UsageScreenProgress progress;
    auto result =
        drive_usage_screen(*terminal, budget, progress, platform::system_clock(), platform::Environment());
    // Some modes leave the CLI running when the session gives up. It is killed and waited for
    // before the journal is read, so that it adds no lines meanwhile and does not outlive its
    // folder.
    terminal->process().kill();
    (void)terminal->process().wait_for(10s);
    // The journal is copied while `dir` still exists; the temporary folder is removed when this
    // function returns.
    return {std::move(result), progress, read_lines(dir.path() / "journal")};
}

// Counts lines equal to `line`, not lines that contain it.
int count(const std::vector<std::string>& lines, std::string_view line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Generous for a loaded machine: a passing conversation takes about a second.
constexpr auto kBudget = 20s;

TEST(UsageScreenSession, PassesTheTrustDialogTypesUsageThenStatusAndReturnsWindowsAndAccount) {
    const auto talk = converse({}, kBudget);
    ASSERT_TRUE(talk.result) << talk.result.error().message;
    const auto& usage = *talk.result;
    ASSERT_EQ(usage.windows.size(), 2u);
    EXPECT_EQ(usage.windows[0].id, "five_hour");
    EXPECT_EQ(usage.windows[0].used_percent, 12.0);
    EXPECT_EQ(usage.windows[1].id, "seven_day");
    EXPECT_EQ(usage.windows[1].used_percent, 40.0);
    // A zero would mean that the time of the reading was not filled in.
    EXPECT_NE(usage.observed_at, 0u);
    ASSERT_TRUE(usage.identity);
    EXPECT_EQ(usage.identity->email, "user@example.com");
    EXPECT_EQ(usage.identity->organization, "Example Org");
    EXPECT_TRUE(talk.progress.usage_submitted);
    EXPECT_TRUE(talk.progress.status_submitted_at);

    // "No, exit" was selected: one arrow down, one Enter, then the commands, the usage screen closed
    // with Escape before "/status". Both terminal queries were answered, the cursor one from the top
    // left corner, where the CLI asked before drawing anything.
    const std::vector<std::string> expected{"key: down",  "key: enter",      "trust: yes",
                                            "key: enter", "command: /usage", "key: escape",
                                            "key: enter", "command: /status"};
    std::vector<std::string> keys;
    // The journal also holds other lines, such as the terminal reports checked below. Leaving them
    // out lets the comparison fix the order of keys and commands without depending on when a
    // report arrives.
    std::copy_if(talk.journal.begin(), talk.journal.end(), std::back_inserter(keys), [](const auto& line) {
        return line.starts_with("key: ") || line.starts_with("command: ") || line.starts_with("trust: ");
    });
    EXPECT_EQ(keys, expected);
    // The replies are counted, not just looked for, so a query answered twice would fail as well.
    EXPECT_EQ(count(talk.journal, "report: 1;1R"), 1);
    EXPECT_EQ(count(talk.journal, "report: ?1;2c"), 1);
}

// What one conversation should end in.
struct SessionCase {
    const char* name;
    std::map<std::string, std::string> settings;
    std::chrono::milliseconds budget;
    // Success: the window ids; failure: the start of the message.
    std::vector<std::string> window_ids;
    // An empty text marks a row that expects success; the fields for the failure are then not
    // looked at.
    std::string failure;
    bool quotas_unavailable = false;
    // Empty when the CLI announces no delay, in which case the failure must not carry one either.
    std::optional<std::uint64_t> retry_after_seconds;
    // Compared for successes and failures alike. It is false in the rows where the input prompt
    // does not appear and "/usage" is therefore not sent.
    bool usage_submitted = true;
    // Read for successful rows alone: windows without an account are still a success.
    bool has_identity = true;
    friend void PrintTo(const SessionCase& row, std::ostream* out) { *out << row.name; }
};

class UsageScreenOutcome : public testing::TestWithParam<SessionCase> {};

TEST_P(UsageScreenOutcome, EndsAsExpected) {
    const auto& row = GetParam();
    const auto talk = converse(row.settings, row.budget);
    EXPECT_EQ(talk.progress.usage_submitted, row.usage_submitted);
    // A success compares the window ids in order and whether an account was found, then returns;
    // what follows is for failures.
    if (row.failure.empty()) {
        ASSERT_TRUE(talk.result) << talk.result.error().message;
        std::vector<std::string> ids;
        for (const auto& window : talk.result->windows)
            ids.push_back(window.id);
        EXPECT_EQ(ids, row.window_ids);
        EXPECT_EQ(talk.result->identity.has_value(), row.has_identity);
        return;
    }
    ASSERT_FALSE(talk.result);
    const auto& failure = talk.result.error();
    // Compares the beginning alone, because several messages go on with text taken from the CLI's
    // screen.
    EXPECT_TRUE(failure.message.starts_with(row.failure)) << failure.message;
    EXPECT_EQ(failure.quotas_unavailable, row.quotas_unavailable);
    EXPECT_EQ(failure.retry_after_seconds, row.retry_after_seconds);
}

using Settings = std::map<std::string, std::string>;
const std::vector<std::string> kBoth{"five_hour", "seven_day"};

// The budget tells what should end a row. Rows with kBudget, or three times that for the flood,
// are to end on what the CLI shows or does, long before time runs out. The rows with 3 s and 4 s
// are to run into the limit, and their message says how far the session came: the prompt was not
// ready, or "/usage" was still loading. The 42 in the load failure is the delay in seconds read
// from the screen; the offline failure has the same opening but no delay.
INSTANTIATE_TEST_SUITE_P(
    Modes, UsageScreenOutcome,
    testing::Values(
        SessionCase{"SessionWindowAloneIsComplete",
                    Settings{{"KESTRELON_FAKE_CLAUDE_MODE", "session-only"}},
                    kBudget,
                    {"five_hour"}},
        SessionCase{"WaitsForALateWeeklyPercentage", Settings{{"KESTRELON_FAKE_CLAUDE_MODE", "weekly-late"}},
                    kBudget, kBoth},
        SessionCase{"ErrorShownUnder200MsDoesNotCount", Settings{{"KESTRELON_FAKE_CLAUDE_MODE", "flicker"}},
                    kBudget, kBoth},
        SessionCase{"WithoutTrustDialog", Settings{{"KESTRELON_FAKE_CLAUDE_TRUST", "0"}}, kBudget, kBoth},
        SessionCase{"StatusWithoutEmailEndsAfterTwoSeconds",
                    Settings{{"KESTRELON_FAKE_CLAUDE_MODE", "status-no-email"}}, kBudget, kBoth, "", false,
                    std::nullopt, true, false},
        SessionCase{"LoadFailureWithRetryDelay",
                    Settings{{"KESTRELON_FAKE_CLAUDE_MODE", "load-failure"}},
                    kBudget,
                    {},
                    "Claude /usage could not fetch subscription quotas; nativeError=",
                    false,
                    42},
        SessionCase{"OfflineLoadFailure",
                    Settings{{"KESTRELON_FAKE_CLAUDE_MODE", "offline"}},
                    kBudget,
                    {},
                    "Claude /usage could not fetch subscription quotas; nativeError="},
        SessionCase{"NotLoggedIn",
                    Settings{{"KESTRELON_FAKE_CLAUDE_MODE", "not-logged-in"}},
                    kBudget,
                    {},
                    "Claude subscription quotas are unavailable; check native CLI login and /usage support; "
                    "nativeError=Not logged in",
                    true},
        SessionCase{
            "ApiBillingCosts",
            Settings{{"KESTRELON_FAKE_CLAUDE_MODE", "api-billing"}},
            kBudget,
            {},
            "Claude quotas unavailable: /usage returned API session costs without subscription limits",
            true},
        // Scrolling half a megabyte through the screen model is slow under the sanitizers on a busy
        // machine; the row is about the output cap, so the budget must not be what ends it.
        SessionCase{"Flooding",
                    Settings{{"KESTRELON_FAKE_CLAUDE_MODE", "flood"}},
                    3 * kBudget,
                    {},
                    "Claude usage output exceeded limit"},
        SessionCase{"ExitMidScreen",
                    Settings{{"KESTRELON_FAKE_CLAUDE_MODE", "exit-mid-screen"}},
                    kBudget,
                    {},
                    "Claude usage probe exited before returning quotas"},
        SessionCase{"SilentUntilTheBudgetEnds",
                    Settings{{"KESTRELON_FAKE_CLAUDE_MODE", "silent"}},
                    3s,
                    {},
                    "Claude /usage timed out; CLI input prompt was not ready; /usage was not submitted",
                    false,
                    std::nullopt,
                    false},
        SessionCase{"TrustDialogThatStays",
                    Settings{{"KESTRELON_FAKE_CLAUDE_MODE", "trust-stuck"}},
                    3s,
                    {},
                    "Claude /usage timed out; CLI input prompt was not ready; /usage was not submitted",
                    false,
                    std::nullopt,
                    false},
        SessionCase{"StillLoading",
                    Settings{{"KESTRELON_FAKE_CLAUDE_MODE", "hang"}},
                    4s,
                    {},
                    "Claude /usage timed out; native /usage was still loading quota data"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(UsageScreenSession, AnswersAStuckTrustDialogOnlyOnce) {
    // The prompt is not reached in this mode, so no command adds an Enter of its own and the
    // single one counted must be the answer to the dialog. A second would mean that the dialog was
    // answered again while it stayed on screen.
    const auto talk = converse({{"KESTRELON_FAKE_CLAUDE_MODE", "trust-stuck"}}, 3s);
    EXPECT_EQ(count(talk.journal, "key: enter"), 1);
    EXPECT_EQ(count(talk.journal, "trust: yes"), 1);
}

}  // namespace
}  // namespace kestrelon::claude_code
