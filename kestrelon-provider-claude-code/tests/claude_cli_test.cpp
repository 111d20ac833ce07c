/*
 * Checks how the Claude executable is looked for, and how its version and sign-in state are read
 * from child processes. Most tests write a fake CLI into a temporary folder, scripted with an
 * output, an exit code and a delay, run the function under test against it through the real
 * process runner, and compare the result and sometimes the calls the fake recorded. Time limits
 * are measured on the real clock, while budgets handed in by a test hang on a fake one. The last
 * test runs an installed CLI instead of a fake.
 */
#include "kestrelon/claude_code/claude_cli.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "kestrelon/platform/unique_fd.hpp"
#include "kestrelon/test_support/claude_cli.hpp"
#include "kestrelon/test_support/codex_cli.hpp"
#include "kestrelon/test_support/fake_claude_cli.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Environment;
using test_support::FakeClaudeAnswer;
using test_support::FakeClaudeCli;
using test_support::FakeClaudeScript;
using test_support::TempDir;
using usage::ProviderErrorKind;

// The system's own runner, so the tests start real child processes and cover exit codes, signals
// and time limits for real.
platform::ProcessRunner& runner() {
    return platform::system_process_runner();
}

// Scripts only the answer to the version call; the answer to the sign-in call keeps its default.
FakeClaudeScript with_version(std::string output, int exit_code = 0) {
    FakeClaudeScript script;
    script.version = FakeClaudeAnswer{std::move(output), exit_code};
    return script;
}

// The counterpart for the sign-in call; a sleep longer than the limit under test makes the child
// hang.
FakeClaudeScript with_auth(std::string output, int exit_code = 0, int sleep_seconds = 0) {
    FakeClaudeScript script;
    script.auth_status = FakeClaudeAnswer{std::move(output), exit_code, sleep_seconds};
    return script;
}

// A bare environment: no PATH from the machine, so only the test's fakes can be found.
Environment environment_with(std::map<std::string, std::string> variables) {
    return Environment(std::move(variables));
}

TEST(ClaudeBinaryCandidates, ListsFixedFoldersThenAbsolutePathEntries) {
    // HOME wins over USERPROFILE here, and the PATH pieces that are empty, "rel/bin" or "." drop
    // out, since they would depend on the working directory. "/b/" gives "/b/claude" with no
    // doubled slash.
    auto candidates = claude_binary_candidates(
        environment_with({{"HOME", "/home/u"}, {"USERPROFILE", "/profile"}, {"PATH", "/a::rel/bin:/b/:."}}));
    EXPECT_EQ(candidates, (std::vector<fs::path>{"/usr/local/bin/claude", "/home/u/.local/bin/claude",
                                                 "/home/u/bin/claude", "/a/claude", "/b/claude"}));
    // USERPROFILE takes the place of HOME when HOME is not set.
    EXPECT_EQ(claude_binary_candidates(environment_with({{"USERPROFILE", "/profile"}})),
              (std::vector<fs::path>{"/usr/local/bin/claude", "/profile/.local/bin/claude",
                                     "/profile/bin/claude"}));
    EXPECT_EQ(claude_binary_candidates(environment_with({{"HOME", ""}})),
              std::vector<fs::path>{"/usr/local/bin/claude"});
}

TEST(FindClaudeBinary, PrefersAWorkingClaudeBinaryOverPath) {
    TempDir dir;
    FakeClaudeCli chosen(dir.path() / "chosen" / "claude", {});
    FakeClaudeCli on_path(dir.path() / "bin" / "claude", {});
    auto found = find_claude_binary(environment_with({{"CLAUDE_BINARY", chosen.path().string()},
                                                      {"PATH", (dir.path() / "bin").string()}}),
                                    runner());
    EXPECT_EQ(found, chosen.path());
    // The search ends at the first binary that works: the one on PATH is not even started.
    EXPECT_TRUE(on_path.calls().empty());
}

TEST(FindClaudeBinary, GoesOnWhenClaudeBinaryIsAFolderMissingOrFailing) {
    TempDir dir;
    FakeClaudeCli failing(dir.path() / "failing" / "claude", with_version("oops\n", 1));
    FakeClaudeCli on_path(dir.path() / "bin" / "claude", {});
    const std::string path_value = (dir.path() / "bin").string();
    // Each round puts another unusable value in CLAUDE_BINARY, and the search must fall through to
    // PATH every time.
    for (const auto& chosen :
         {dir.path().string(), (dir.path() / "missing").string(), failing.path().string(), std::string()}) {
        auto found =
            find_claude_binary(environment_with({{"CLAUDE_BINARY", chosen}, {"PATH", path_value}}), runner());
        EXPECT_EQ(found, on_path.path()) << chosen;
    }
    // One call over all rounds: the failing binary was run in its own round, found wanting by its
    // exit code, and not tried again.
    EXPECT_EQ(failing.calls().size(), 1u);
}

TEST(FindClaudeBinary, LooksInTheHomeFoldersBinFolders) {
    TempDir home;
    FakeClaudeCli local(home.path() / ".local" / "bin" / "claude", with_version(""));
    EXPECT_EQ(find_claude_binary(environment_with({{"HOME", home.path().string()}}), runner()), local.path());
    EXPECT_EQ(
        find_claude_binary(environment_with({{"HOME", (home.path() / "elsewhere").string()}}), runner()),
        std::nullopt);
}

TEST(FindClaudeBinary, StopsLookingOnceTheBudgetIsSpent) {
    TempDir dir;
    FakeClaudeCli on_path(dir.path() / "bin" / "claude", {});
    test_support::FakeClock clock;
    // The deadline equals the fake clock's present time, so no budget is left from the start.
    const ChildBudget spent(clock, clock.monotonic_now());
    EXPECT_EQ(
        find_claude_binary(environment_with({{"PATH", (dir.path() / "bin").string()}}), runner(), spent),
        std::nullopt);
    // A result of nothing alone could also mean that the candidate was run and rejected; the empty
    // call list shows it was never started.
    EXPECT_TRUE(on_path.calls().empty());
}

// One row of the version table: what the fake prints, how it exits, and the version expected,
// where nothing means the answer was refused.
struct VersionCase {
    std::string name;
    std::string output;
    int exit_code;
    std::optional<std::string> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages instead of the bytes of the struct.
void PrintTo(const VersionCase& row, std::ostream* out) {
    *out << row.name;
}

class ClaudeVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(ClaudeVersion, DecodesTrimsAndLimitsTheOutput) {
    TempDir dir;
    FakeClaudeCli cli(dir.path() / "claude", with_version(GetParam().output, GetParam().exit_code));
    EXPECT_EQ(claude_version(runner(), Environment(), cli.path()), GetParam().expected);
}

// The size limit is 4096 bytes: 4096 are returned whole, while 4097 give nothing rather than a
// shortened version. The row names become part of the test names, so they must be unique and hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ClaudeVersion,
    testing::Values(VersionCase{"Trimmed", "  2.1.3 (Claude Code)\r\n", 0, "2.1.3 (Claude Code)"},
                    VersionCase{"NothingIsAnEmptyVersion", "", 0, ""},
                    VersionCase{"NoBreakSpacesAreWhiteSpace", "\u00a02.0\u00a0\t", 0, "2.0"},
                    VersionCase{"BadBytesBecomeReplacementCharacters", "2.\xff", 0, "2.\ufffd"},
                    VersionCase{"ExactlyTheLimit", std::string(4096, 'v'), 0, std::string(4096, 'v')},
                    VersionCase{"OneByteOverTheLimit", std::string(4097, 'v'), 0, std::nullopt},
                    VersionCase{"FailingExitCode", "2.1.3\n", 1, std::nullopt}),
    [](const auto& row) { return row.param.name; });

TEST(ClaudeVersion, GivesUpOnAHangingChildAfterTwoSeconds) {
    TempDir dir;
    FakeClaudeScript script;
    script.version.sleep_seconds = 10;
    FakeClaudeCli cli(dir.path() / "claude", script);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(claude_version(runner(), Environment(), cli.path()), std::nullopt);
    // The bound lies well above the two-second limit to allow for a loaded machine, yet below the
    // child's ten seconds of sleep, so waiting for the child to finish would fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

TEST(ClaudeAuthStatus, ParsesTheDocumentAndPassesTheConfigurationFolderOn) {
    TempDir dir;
    FakeClaudeCli cli(dir.path() / "claude", with_auth("{\"loggedIn\": true}\n"));
    auto status = claude_auth_status(
        runner(),
        environment_with({{"KESTRELON_CLAUDE_CONFIG_DIR", "/ours"}, {"CLAUDE_CONFIG_DIR", "/theirs"}}),
        cli.path());
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(*status, nlohmann::json({{"loggedIn", true}}));
    // The version call has the configuration folder passed on too, but leaves the updater switch
    // unset, as the second recorded line below shows.
    ASSERT_TRUE(claude_version(runner(), environment_with({{"CLAUDE_CONFIG_DIR", "/theirs"}}), cli.path()));
    ASSERT_TRUE(
        claude_auth_status(runner(), environment_with({{"KESTRELON_CLAUDE_CONFIG_DIR", ""}}), cli.path()));
    ASSERT_TRUE(claude_auth_status(runner(), Environment(), cli.path()));
    // The fake logs its arguments and the two variables for each call, in call order. The
    // program's own KESTRELON_CLAUDE_CONFIG_DIR beats CLAUDE_CONFIG_DIR, and setting it to an
    // empty value passes on an empty variable, which differs from the <unset> of the last line.
    EXPECT_EQ(cli.calls(), (std::vector<std::string>{
                               "auth status --json CLAUDE_CONFIG_DIR=/ours DISABLE_AUTOUPDATER=1",
                               "--version CLAUDE_CONFIG_DIR=/theirs DISABLE_AUTOUPDATER=<unset>",
                               "auth status --json CLAUDE_CONFIG_DIR= DISABLE_AUTOUPDATER=1",
                               "auth status --json CLAUDE_CONFIG_DIR=<unset> DISABLE_AUTOUPDATER=1",
                           }));
}

// One row of the failure table: the fake's whole script, with the kind and text of the error it
// must lead to.
struct AuthFailureCase {
    std::string name;
    FakeClaudeScript script;
    ProviderErrorKind kind;
    std::string text;  // the whole text, or its beginning when it ends in "..."
};

void PrintTo(const AuthFailureCase& row, std::ostream* out) {
    *out << row.name;
}

class ClaudeAuthStatusFailure : public testing::TestWithParam<AuthFailureCase> {};

TEST_P(ClaudeAuthStatusFailure, ReportsTheFailureWithItsText) {
    TempDir dir;
    FakeClaudeCli cli(dir.path() / "claude", GetParam().script);
    auto status = claude_auth_status(runner(), Environment(), cli.path());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, GetParam().kind);
    const auto& expected = GetParam().text;
    // Only the dots are cut off, so the space after the colon still has to match. What follows it
    // is left open, so the exact wording of the parse error does not matter.
    if (expected.ends_with("..."))
        EXPECT_TRUE(status.error().text.starts_with(expected.substr(0, expected.size() - 3)))
            << status.error().text;
    else
        EXPECT_EQ(status.error().text, expected);
}

// Exit code 1 is a failure unless the document holds a Boolean false for loggedIn: true, plain
// text and the string "false" all fail, and exit code 2 fails even with a proper false. In the
// size row the two quotes count as well: 131,071 + 2 = 131,073 bytes, one more than the cap of
// 131,072.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ClaudeAuthStatusFailure,
    testing::Values(
        AuthFailureCase{"ExitOneSayingSignedIn", with_auth(R"({"loggedIn": true})", 1),
                        ProviderErrorKind::Operation, "Claude auth status exited with exit code: 1"},
        AuthFailureCase{"ExitOneWithoutADocument", with_auth("Not logged in\n", 1),
                        ProviderErrorKind::Operation, "Claude auth status exited with exit code: 1"},
        AuthFailureCase{"ExitOneSignedOutAsText", with_auth(R"({"loggedIn": "false"})", 1),
                        ProviderErrorKind::Operation, "Claude auth status exited with exit code: 1"},
        AuthFailureCase{"ExitTwoSayingSignedOut", with_auth(R"({"loggedIn": false})", 2),
                        ProviderErrorKind::Operation, "Claude auth status exited with exit code: 2"},
        AuthFailureCase{"OneByteOverTheCap", with_auth("\"" + std::string(131'071, 'x') + "\""),
                        ProviderErrorKind::InvalidData, "Claude auth status output is too large"},
        AuthFailureCase{"TrailingLetter", with_auth("{} x"), ProviderErrorKind::InvalidData,
                        "Invalid Claude auth status: ..."},
        AuthFailureCase{"NothingPrinted", with_auth(""), ProviderErrorKind::InvalidData,
                        "Invalid Claude auth status: ..."}),
    [](const auto& row) { return row.param.name; });

// The CLI's way of saying that nobody is signed in: exit code 1 and its document.
TEST(ClaudeAuthStatus, TakesExitOneSayingNobodyIsSignedInAsTheAnswer) {
    TempDir dir;
    FakeClaudeCli cli(dir.path() / "claude", with_auth(R"({"loggedIn": false, "authMethod": "none"})"
                                                       "\n",
                                                       1));
    auto status = claude_auth_status(runner(), Environment(), cli.path());
    ASSERT_TRUE(status) << status.error().text;
    // The document comes back whole, with authMethod kept beside loggedIn, although the exit code
    // was not zero.
    EXPECT_EQ(*status, nlohmann::json({{"loggedIn", false}, {"authMethod", "none"}}));
}

TEST(ClaudeAuthStatus, AcceptsOutputOfExactlyTheCapAndTrailingWhiteSpace) {
    TempDir dir;
    // 131,070 letters and two quotes make 131,072 bytes, exactly the cap.
    FakeClaudeCli exact(dir.path() / "exact" / "claude", with_auth("\"" + std::string(131'070, 'x') + "\""));
    auto status = claude_auth_status(runner(), Environment(), exact.path());
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(status->get<std::string>().size(), 131'070u);
    // White space after the document is accepted, unlike the stray letter of the TrailingLetter
    // row.
    FakeClaudeCli spaced(dir.path() / "spaced" / "claude", with_auth("{}\r\n\t "));
    EXPECT_TRUE(claude_auth_status(runner(), Environment(), spaced.path()));
}

TEST(ClaudeAuthStatus, EndsAHangingChildAfterThreeSeconds) {
    TempDir dir;
    FakeClaudeCli cli(dir.path() / "claude", with_auth("{}", 0, 10));
    const auto started = std::chrono::steady_clock::now();
    auto status = claude_auth_status(runner(), Environment(), cli.path());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, "Claude auth status timed out");
    // The lower bound shows that the child was given its three seconds, with 100 ms of slack; the
    // upper one stays below its ten seconds of sleep, which shows that it was not waited out.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 9s);
}

TEST(ClaudeAuthStatus, ReportsStartFailuresAndSignals) {
    TempDir dir;
    // No file exists at this path, so the start itself fails and the error carries the system's
    // reason.
    auto missing = claude_auth_status(runner(), Environment(), dir.path() / "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Claude auth status failed: No such file or directory (os error 2)");

    // The shell sends signal 9 to itself, so the child ends without any exit code and the text has
    // to name the signal instead.
    auto killer = dir.write("killer", "#!/bin/sh\nkill -9 $$\n");
    // The script is started directly, which needs its execute permission.
    fs::permissions(killer, fs::perms::owner_all);
    auto killed = claude_auth_status(runner(), Environment(), killer);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().text, "Claude auth status exited with signal: 9");
}

TEST(ClaudeAuthStatus, StartsNothingWithoutBudgetAndEndsTheChildWhenStopped) {
    TempDir dir;
    FakeClaudeCli cli(dir.path() / "claude", with_auth("{}", 0, 10));
    test_support::FakeClock clock;
    auto spent =
        claude_auth_status(runner(), Environment(), cli.path(), ChildBudget(clock, clock.monotonic_now()));
    ASSERT_FALSE(spent);
    EXPECT_EQ(spent.error().text, "Claude auth status timed out");
    // The error text is the same as for a child that ran too long, so the call list is what tells
    // that none was started.
    EXPECT_TRUE(cli.calls().empty());

    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    // These own both pipe ends until the test returns; the budget below gets the bare descriptor,
    // which must stay open during the call.
    platform::UniqueFd stop_read(stop[0]);
    platform::UniqueFd stop_write(stop[1]);
    // The byte makes the read end readable before the call begins, so the stop request is already
    // there when the child starts.
    ASSERT_EQ(::write(stop_write.get(), "x", 1), 1);
    const auto started = std::chrono::steady_clock::now();
    auto stopped = claude_auth_status(runner(), Environment(), cli.path(),
                                      ChildBudget(clock, clock.monotonic_now() + 60s, stop[0]));
    ASSERT_FALSE(stopped);
    // With 60 seconds of budget left, an end within two seconds can come neither from the budget
    // nor from the three-second limit, only from the stop request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// The switch comes at 2^31: 2147483647 is the last code written in decimal, and 2147483648 the
// first in hexadecimal, with lower-case digits.
TEST(ExitCodeText, WritesLargeCodesInHexadecimal) {
    EXPECT_EQ(exit_code_text(1), "exit code: 1");
    EXPECT_EQ(exit_code_text(2'147'483'647u), "exit code: 2147483647");
    EXPECT_EQ(exit_code_text(2'147'483'648u), "exit code: 0x80000000");
    EXPECT_EQ(exit_code_text(3'221'225'477u), "exit code: 0xc0000005");
}

TEST(RealClaudeCli, AnswersTheVersionAndSaysWhenNobodyIsSignedIn) {
    auto binary = test_support::npm_claude_binary(KESTRELON_TEST_NPM_PREFIX);
    if (!binary) {
        // A missing CLI fails the test only where real peers are required; elsewhere the test is
        // skipped.
        if (test_support::real_peers_required())
            FAIL() << "the Claude Code CLI is not installed under " << KESTRELON_TEST_NPM_PREFIX;
        GTEST_SKIP() << "the Claude Code CLI is not installed";
    }
    TempDir home;
    // Nothing of the machine's user reaches it.
    auto environment =
        environment_with({{"HOME", home.path().string()},
                          {"PATH", Environment::from_process().get("PATH").value_or("/usr/bin:/bin")},
                          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
    // The exact version is pinned, so this line has to change together with the CLI installed for
    // the tests.
    EXPECT_EQ(claude_version(runner(), environment, *binary), "2.1.351 (Claude Code)");
    EXPECT_EQ(
        find_claude_binary(
            environment_with({{"HOME", home.path().string()},
                              {"CLAUDE_BINARY", binary->string()},
                              {"PATH", Environment::from_process().get("PATH").value_or("/usr/bin:/bin")}}),
            runner()),
        *binary);
    // It exits with code 1 and still says so in its document. The call keeps the program's own
    // 3-second limit, which a large executable starting on a loaded test machine can miss; what is
    // checked here is the answer, so a run that timed out is tried again.
    auto status = claude_auth_status(runner(), environment, *binary);
    // Up to three more runs, and only after a timeout; any other error leaves the loop at once and
    // is reported below.
    for (int retry = 0; retry < 3 && !status && status.error().text == "Claude auth status timed out"; ++retry)
        status = claude_auth_status(runner(), environment, *binary);
    ASSERT_TRUE(status) << status.error().text;
    // The default of true makes a document without loggedIn fail here instead of passing for
    // signed out.
    EXPECT_EQ(status->value("loggedIn", true), false);
}

}  // namespace
}  // namespace kestrelon::claude_code
