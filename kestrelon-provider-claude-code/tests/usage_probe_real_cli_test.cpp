/*
 * Runs the usage probe and the whole provider against an installed Claude Code CLI. The first test
 * gives the CLI a useless token and no network, expects the probe to read the load failure off the
 * screen, then scans /proc until no process is left in the probe folder. The second gives the
 * provider an empty home and expects the signed-out warning, with no probe folder made. Both build
 * their environment from scratch, so no variable of the developer's shell reaches the CLI through
 * it, and both skip without the CLI unless the run demands it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kestrelon/claude_code/claude_code_provider.hpp"
#include "kestrelon/claude_code/usage_probe.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/test_support/claude_cli.hpp"
#include "kestrelon/test_support/codex_cli.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/process_state.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The processes, zombies aside, that run in `folder`.
std::vector<int> processes_in(const fs::path& folder) {
    std::vector<int> found;
    // With an error code, a /proc that cannot be opened gives an empty range instead of an
    // exception.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        // Process folders in /proc have all-digit names. Skipping the rest, such as "self", also
        // keeps std::stoi below from throwing.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code unreadable;
        // The link of a process that has ended or belongs to another user may be unreadable; the
        // path is then empty and matches nothing. A readable link holds the resolved path, so
        // `folder` must be canonical.
        if (fs::read_symlink(entry.path() / "cwd", unreadable) != folder)
            continue;
        const int pid = std::stoi(name);
        if (!test_support::process_gone(pid))
            found.push_back(pid);
    }
    return found;
}

TEST(RealClaudeCliUsageProbe, PassesTheTrustDialogTypesUsageAndReportsTheLoadFailureOffline) {
    auto binary = test_support::npm_claude_binary(KESTRELON_TEST_NPM_PREFIX);
    if (!binary) {
        // Where the real CLI is required its absence fails the test, so a broken installation
        // cannot pass as a skip.
        if (test_support::real_peers_required())
            FAIL() << "the Claude Code CLI is not installed under " << KESTRELON_TEST_NPM_PREFIX;
        GTEST_SKIP() << "the Claude Code CLI is not installed";
    }
    // Signed in with a token nobody accepts, and every connection refused on the loopback, so the
    // CLI cannot load usage data whatever network the machine has.
    test_support::ClaudeHome home;
    platform::Environment environment(std::map<std::string, std::string>{
        {"HOME", home.home().string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
        {"HTTPS_PROXY", "http://127.0.0.1:9"},
    });
    const auto probe_folder = usage_probe_directory(environment);
    ASSERT_TRUE(probe_folder);

    test_support::FakeClock clock;
    UsageProbeState state;
    std::vector<std::string> warnings;
    const auto windows =
        run_usage_probe(state, UsageProbeRequest{.cli_path = *binary},
                        UsageProbeSeams{environment, platform::system_process_runner(), clock}, warnings);

    EXPECT_FALSE(windows);
    ASSERT_FALSE(warnings.empty());
    // A load failure, not a time-out: the probe came back as soon as the CLI showed it.
    EXPECT_TRUE(warnings[0].starts_with("Claude /usage could not fetch subscription quotas; nativeError="))
        << testing::PrintToString(warnings);
    EXPECT_NE(warnings[0].find("Couldn't load usage data"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("; phase=usage; usageCommandSent=true; elapsedMs="), std::string::npos)
        << warnings[0];
    EXPECT_EQ(state.probe_failures, 1u);

    // Nothing of the CLI's process group still runs in the probe folder.
    std::vector<int> left = processes_in(fs::canonical(*probe_folder));
    // Ending processes takes a moment, so the scan is repeated up to 300 times, 100 ms apart:
    // about 30 seconds before the list counts as final.
    for (int attempt = 0; attempt < 300 && !left.empty(); ++attempt) {
        std::this_thread::sleep_for(100ms);
        left = processes_in(fs::canonical(*probe_folder));
    }
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
}

// Nobody is signed in to the real CLI of a fresh home: it says so with exit code 1, and the
// provider starts no usage probe for it, forced or not.
TEST(RealClaudeCliSignedOut, StartsNoProbeAndSaysOnlyThatNobodyIsSignedIn) {
    auto binary = test_support::npm_claude_binary(KESTRELON_TEST_NPM_PREFIX);
    if (!binary) {
        if (test_support::real_peers_required())
            FAIL() << "the Claude Code CLI is not installed under " << KESTRELON_TEST_NPM_PREFIX;
        GTEST_SKIP() << "the Claude Code CLI is not installed";
    }
    test_support::TempDir home;
    platform::Environment environment(std::map<std::string, std::string>{
        {"HOME", home.path().string()},
        {"PATH", "/usr/bin:/bin"},
        {"CLAUDE_BINARY", binary->string()},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"XDG_STATE_HOME", (home.path() / "state").string()},
    });
    test_support::FakeClock clock(1'797'411'600);
    auto provider = *ClaudeCodeProvider::create(
        {.environment = environment, .runner = platform::system_process_runner(), .clock = clock});
    ASSERT_TRUE(provider->descriptor().available);
    // The first round forces a snapshot; the second asks for an ordinary one 301 seconds later by
    // the fake clock. Both must give the same single warning.
    for (int refresh = 0; refresh < 2; ++refresh) {
        const auto snapshot =
            refresh == 0 ? provider->force_snapshot("default") : provider->snapshot("default");
        ASSERT_TRUE(snapshot) << snapshot.error().text;
        EXPECT_FALSE(snapshot->account);
        EXPECT_FALSE(snapshot->quotas);
        EXPECT_EQ(snapshot->warnings,
                  std::vector<std::string>{"Claude quotas unavailable: native CLI is not logged in"});
        clock.advance(301s);
    }
    // Holds when no folder can be derived as well as when the derived one does not exist.
    // XDG_STATE_HOME lies in the temporary home, so a folder left by another run cannot disturb
    // the check.
    EXPECT_FALSE(usage_probe_directory(environment) && fs::exists(*usage_probe_directory(environment)))
        << "no probe folder was made";
}

}  // namespace
}  // namespace kestrelon::claude_code
