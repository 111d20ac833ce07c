/*
 * Checks when the usage probe starts the CLI, what it hands over and what it remembers, using a
 * scripted CLI in a temporary folder. The fixture keeps one probe state, one fake clock and one
 * environment across calls, so a test calls probe(), moves the clock and calls again to see
 * intervals and back-off. The scripted CLI writes what it receives to a journal file, from which
 * the tests count launches and read arguments. Table rows and plain tests at the end cover the
 * account comparison and the choice of the probe folder.
 */
#include "kestrelon/claude_code/usage_probe.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kestrelon/claude_code/json_file.hpp"
#include "kestrelon/test_support/claude_cli.hpp"
#include "kestrelon/test_support/codex_cli.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/process_state.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Environment;
using test_support::FakeClock;
using test_support::TempDir;

// A file that does not exist gives no lines, so launches() is 0 before the CLI has first run.
std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Compares whole lines; a line that merely contains `text` does not count.
bool contains(const std::vector<std::string>& texts, std::string_view text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

nlohmann::json signed_in(std::string_view email) {
    return {{"loggedIn", true}, {"email", email}, {"orgName", "Example Org"}};
}

// A home, a configuration folder and a state folder in a temporary folder, the scripted CLI, and
// the probe state of one provider.
class UsageProbe : public testing::Test {
protected:
    UsageProbe()
        : environment_({{"HOME", (dir_.path() / "home").string()},
                        {"PATH", "/usr/bin:/bin"},
                        {"KESTRELON_CLAUDE_CONFIG_DIR", config().string()},
                        {"XDG_STATE_HOME", (dir_.path() / "state").string()},
                        {"KESTRELON_FAKE_CLAUDE_JOURNAL", journal().string()}}) {
        fs::create_directories(config());
        set("KESTRELON_FAKE_CLAUDE_AUTH", signed_in("user@example.com").dump());
    }

    fs::path config() const { return dir_.path() / "config"; }
    fs::path journal() const { return dir_.path() / "journal"; }
    fs::path cache_file() const { return config() / "kestrelon-usage.json"; }
    fs::path probe_folder() const { return dir_.path() / "state" / "kestrelon" / "claude-usage-probe"; }
    // Takes effect at the next probe(), which builds its seams anew from environment_.
    void set(const std::string& name, const std::string& value) { environment_.set(name, value); }

    std::optional<QuotaWindowsObservation> probe(ForceProbe force = ForceProbe::No,
                                                 ProbeAllowed allowed = ProbeAllowed::Yes) {
        // Emptied here so that a test sees the warnings of its latest call alone.
        warnings_.clear();
        UsageProbeRequest request{.cli_path = cli_path_,
                                  .auth_status = auth_status_,
                                  .status_cache = status_cache_,
                                  .force = force,
                                  .probe_allowed = allowed};
        // The state and the clock outlive the call; intervals, back-off and the remembered result
        // depend on that.
        UsageProbeSeams seams{environment_, platform::system_process_runner(), clock_, budget_};
        return run_usage_probe(state_, request, seams, warnings_);
    }

    // How many times the CLI was started interactively.
    int launches() const {
        // The journal grows over the whole test, so after several probes the count is a running
        // total. Tests compare it with the count taken before or with the expected sum.
        const auto lines = read_lines(journal());
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [](const auto& line) { return line.starts_with("arguments:"); }));
    }

    // Must stay declared before environment_, whose initializer builds its paths from dir_;
    // members are initialized in order of declaration.
    TempDir dir_;
    Environment environment_;
    FakeClock clock_;
    UsageProbeState state_;
    std::optional<fs::path> cli_path_ = fs::path(KESTRELON_FAKE_CLAUDE_TUI);
    // Differs in letter case from the address the scripted CLI reports, so the ordinary run also
    // shows that case alone does not make another account.
    std::optional<nlohmann::json> auth_status_ = signed_in("User@Example.com");
    std::optional<ClaudeStatusCache> status_cache_;
    std::chrono::milliseconds budget_ = 20s;
    std::vector<std::string> warnings_;
};

TEST_F(UsageProbe, StartsThePrivateCliOnceAndServesTheResultWithinTheInterval) {
    auto windows = probe();
    ASSERT_TRUE(windows) << testing::PrintToString(warnings_);
    EXPECT_TRUE(warnings_.empty()) << testing::PrintToString(warnings_);
    EXPECT_EQ(windows->provenance.source, usage::ProvenanceSource::labelled("claude_cli_usage"));
    ASSERT_EQ(windows->value.size(), 2u);
    EXPECT_EQ(windows->value[0].id, "five_hour");

    // The seven arguments, no shell, in the private probe folder, with the added variables.
    const auto journal_lines = read_lines(journal());
    // The brackets make the empty second argument, the value of --tools, visible. Counting it, the
    // line holds seven arguments, and the settings JSON arrives as one of them, unsplit and with
    // its quotes intact.
    EXPECT_TRUE(
        contains(journal_lines,
                 "arguments: [--tools] [] [--strict-mcp-config] [--setting-sources] [user] [--settings] "
                 "[{\"remoteControlAtStartup\":false,\"disableAllHooks\":true,\"statusLine\":{\"type\":"
                 "\"command\",\"command\":\"\"}}]"))
        << testing::PrintToString(journal_lines);
    EXPECT_TRUE(contains(journal_lines, "folder: " + probe_folder().string()));
    EXPECT_TRUE(contains(journal_lines, "environment: DISABLE_AUTOUPDATER=1"));
    EXPECT_TRUE(contains(journal_lines, "environment: TERM=xterm-256color"));
    // The folder set through KESTRELON_CLAUDE_CONFIG_DIR reaches the CLI under the name
    // CLAUDE_CONFIG_DIR.
    EXPECT_TRUE(contains(journal_lines, "environment: CLAUDE_CONFIG_DIR=" + config().string()));
    struct stat info {};
    ASSERT_EQ(::stat(probe_folder().c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits: full access for the owner and
    // none for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The result carries the account of the auth status asked after the session.
    auto file = read_json_file(cache_file(), kSmallJsonFileLimit);
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["identity"]["email"], "user@example.com");

    // At 59 seconds the first result is still served, so launches stay at 1. A forced probe then
    // starts the CLI at once, and 60 seconds after that one an ordinary probe starts it again. The
    // interval thus counts from the latest probe, forced ones included, and ends by the 60th
    // second.
    clock_.advance(59s);
    EXPECT_TRUE(probe());
    EXPECT_EQ(launches(), 1);
    EXPECT_TRUE(probe(ForceProbe::Yes));
    EXPECT_EQ(launches(), 2);
    clock_.advance(60s);
    EXPECT_TRUE(probe());
    EXPECT_EQ(launches(), 3);
}

TEST_F(UsageProbe, BacksOffLongerAfterEachFailureAndSaysWhereItFailed) {
    set("KESTRELON_FAKE_CLAUDE_MODE", "not-logged-in");
    // The wait grows with consecutive failures: 60 s after the first, 120 s after the second, 300
    // s after the third, and it stays at 300 s for the fourth.
    for (const auto backoff : {60s, 120s, 300s, 300s}) {
        const int before = launches();
        EXPECT_FALSE(probe());
        EXPECT_EQ(launches(), before + 1);
        ASSERT_EQ(warnings_.size(), 3u) << testing::PrintToString(warnings_);
        EXPECT_TRUE(warnings_[0].starts_with("Claude subscription quotas are unavailable;")) << warnings_[0];
        EXPECT_NE(warnings_[0].find("; phase=usage; usageCommandSent=true; elapsedMs="), std::string::npos);
        EXPECT_EQ(warnings_[1],
                  "Claude usage probe context: cliPath=" + std::string(KESTRELON_FAKE_CLAUDE_TUI) +
                      "; cliVersion=2.1.351 (Claude Code); configDirectory=" + config().string() +
                      " (kestrelon_override); probeDirectory=" + probe_folder().string());
        // Quotas unavailable: the cache is gone and stays so until a probe succeeds.
        EXPECT_EQ(warnings_[2],
                  "Claude quotas unavailable: native login or subscription context must be refreshed");
        EXPECT_EQ(state_.probe_backoff, backoff);

        // One second before the wait ends no launch may happen. The last second is added
        // afterwards, so the launch expected at the top of the next round shows that the wait is
        // over exactly then.
        clock_.advance(backoff - 1s);
        EXPECT_FALSE(probe());
        EXPECT_EQ(launches(), before + 1);
        clock_.advance(1s);
    }
}

TEST_F(UsageProbe, WaitsTheRetryDelayTheCliAnnouncesEvenWhenForced) {
    set("KESTRELON_FAKE_CLAUDE_MODE", "load-failure");
    set("KESTRELON_FAKE_CLAUDE_RETRY", "500");
    // The announced 500 s replace the 60 s that a first failure would otherwise give.
    EXPECT_FALSE(probe());
    EXPECT_EQ(state_.probe_backoff, 500s);
    // Force skips the ordinary interval but not this wait: at 499 s nothing starts, at 500 s the
    // CLI is launched a second time.
    clock_.advance(499s);
    EXPECT_FALSE(probe(ForceProbe::Yes));
    EXPECT_EQ(launches(), 1);
    clock_.advance(1s);
    EXPECT_FALSE(probe(ForceProbe::Yes));
    EXPECT_EQ(launches(), 2);
}

TEST_F(UsageProbe, ARetryDelayBeyondTheClockHoldsTheProbeBackForGood) {
    set("KESTRELON_FAKE_CLAUDE_MODE", "load-failure");
    set("KESTRELON_FAKE_CLAUDE_RETRY", "18446744073709551615");
    EXPECT_FALSE(probe());
    ASSERT_TRUE(state_.next_probe_allowed_at);
    // The delay is 2^64 - 1 seconds, more than a 64-bit count of nanoseconds can hold. The sum
    // must stop at the largest time point; a wrapped one could lie in the past and let the probe
    // run at once.
    EXPECT_EQ(*state_.next_probe_allowed_at, std::chrono::steady_clock::time_point::max());
    // A hundred years of 365 days are about 3.15e18 ns, which still fits a signed 64-bit count.
    clock_.advance(std::chrono::hours(24 * 365 * 100));
    EXPECT_FALSE(probe(ForceProbe::Yes));
    EXPECT_EQ(launches(), 1);
}

TEST_F(UsageProbe, DropsTheResultWhenTheAccountChangedDuringTheQuery) {
    // The file is put there beforehand so that its removal can be seen; an empty object is enough
    // for that.
    write_json_file(cache_file(), nlohmann::json::object());
    set("KESTRELON_FAKE_CLAUDE_AUTH", signed_in("someone.else@example.com").dump());
    EXPECT_FALSE(probe());
    EXPECT_EQ(warnings_, std::vector<std::string>{"Claude quotas unavailable: account changed during query"});
    EXPECT_EQ(state_.probe_failures, 1u);
    EXPECT_FALSE(fs::exists(cache_file()));
}

TEST_F(UsageProbe, KeepsAResultOfAnUnknownAccountInMemoryOnly) {
    set("KESTRELON_FAKE_CLAUDE_MODE", "status-no-email");
    set("KESTRELON_FAKE_CLAUDE_AUTH", R"({"loggedIn":true})");
    // With this reset, neither the request, the status screen nor the later auth answer gives an
    // address, so the result cannot be tied to an account.
    auth_status_.reset();
    EXPECT_TRUE(probe());
    EXPECT_FALSE(fs::exists(cache_file()));
    // No CLI may start and no file exists, so these windows can come only from the state in
    // memory.
    EXPECT_TRUE(probe(ForceProbe::No, ProbeAllowed::No));
}

TEST_F(UsageProbe, SignedOutRemovesTheCacheAndStartsNothing) {
    write_json_file(cache_file(), nlohmann::json::object());
    // A known sign-out outranks force: the old cache file goes and the CLI is not launched.
    auth_status_ = nlohmann::json{{"loggedIn", false}};
    EXPECT_FALSE(probe(ForceProbe::Yes));
    EXPECT_EQ(warnings_, std::vector<std::string>{"Claude quotas unavailable: native CLI is not logged in"});
    EXPECT_FALSE(fs::exists(cache_file()));
    EXPECT_EQ(launches(), 0);
}

TEST_F(UsageProbe, AdoptsAFreshCacheFileOfTheSameAccountOnly) {
    // Exactly 180 seconds old by the fake clock, which is still fresh enough to be adopted.
    const CachedUsage cached{
        .observed_at = clock_.unix_seconds() - 180,
        .identity = AccountIdentity{"user@example.com", "Example Org"},
        .windows = {usage::QuotaWindow{
            .id = "five_hour", .role = "primary", .used_percent = 5, .remaining_percent = 95}}};
    write_json_file(cache_file(), write_cached_usage(cached));
    // With probing disallowed, the windows have to come from the file; 5 is the value written
    // above.
    auto windows = probe(ForceProbe::No, ProbeAllowed::No);
    ASSERT_TRUE(windows) << testing::PrintToString(warnings_);
    EXPECT_EQ(windows->value[0].used_percent, 5);

    // Assigning an empty state forgets what the first call kept, so that the next answer cannot
    // come from memory.
    UsageProbeState fresh_state;
    state_ = fresh_state;
    auth_status_ = signed_in("other@example.com");
    EXPECT_FALSE(probe(ForceProbe::No, ProbeAllowed::No));
    EXPECT_EQ(warnings_,
              std::vector<std::string>{"Claude quotas unavailable: no current subscription quota sample"});

    state_ = fresh_state;
    auth_status_ = signed_in("user@example.com");
    // The account matches again, but the sample would now be 181 seconds old, and no windows are
    // given.
    clock_.advance(1s);
    EXPECT_FALSE(probe(ForceProbe::No, ProbeAllowed::No));
}

TEST_F(UsageProbe, WithoutACliStampsTheAttemptAndCountsNoFailure) {
    // A missing CLI is not a failed probe: the time of the attempt is recorded, yet the failure
    // count stays at 0.
    cli_path_.reset();
    EXPECT_FALSE(probe());
    EXPECT_TRUE(state_.last_probe_at);
    EXPECT_EQ(state_.probe_failures, 0u);
    EXPECT_EQ(warnings_,
              std::vector<std::string>{"Claude quotas unavailable: no current subscription quota sample"});
}

TEST_F(UsageProbe, WithoutAHomeFolderFailsRatherThanUseTheSharedTemporaryFolder) {
    // Both variables have to go, since either one alone is enough to derive a state folder. Unlike
    // the missing CLI above, this counts as a failure, although nothing is launched.
    environment_.unset("HOME");
    environment_.unset("XDG_STATE_HOME");
    EXPECT_FALSE(probe());
    ASSERT_EQ(warnings_.size(), 3u);
    EXPECT_EQ(warnings_[0], "Cannot create Claude usage probe directory");
    EXPECT_TRUE(warnings_[1].ends_with("; probeDirectory=unknown")) << warnings_[1];
    EXPECT_EQ(warnings_[2], "Claude quotas unavailable: no current subscription quota sample");
    EXPECT_EQ(launches(), 0);
    EXPECT_EQ(state_.probe_failures, 1u);
}

TEST_F(UsageProbe, EndsAStubbornCliAndTheGrandchildHoldingItsTerminalWithinTheBudget) {
    set("KESTRELON_FAKE_CLAUDE_MODE", "stubborn");
    set("KESTRELON_FAKE_CLAUDE_TRUST", "0");
    // The scripted CLI does not finish in this mode, so the budget is what ends the probe; a short
    // one keeps the test quick.
    budget_ = 3s;
    EXPECT_FALSE(probe());
    ASSERT_FALSE(warnings_.empty());
    EXPECT_TRUE(
        warnings_[0].starts_with("Claude /usage timed out; native /usage was still loading quota data"))
        << warnings_[0];
    // The journal is the one place where the test learns this process id. The prefix "grandchild:
    // " is 12 characters long, so the number starts at index 12.
    std::optional<pid_t> grandchild;
    for (const auto& line : read_lines(journal())) {
        if (line.starts_with("grandchild: "))
            grandchild = std::stoi(line.substr(12));
    }
    ASSERT_TRUE(grandchild);
    // Waits rather than checks once, because a killed process may take a moment to disappear.
    EXPECT_TRUE(test_support::wait_until_gone(*grandchild));
}

// `same` and `changed` are separate answers, not opposites: where a part is known on one side
// only, both are false, which means that the accounts cannot be told apart.
struct IdentityCase {
    const char* name;
    AccountIdentity a;
    AccountIdentity b;
    bool same;
    bool changed;
    // GoogleTest finds this through argument-dependent lookup and prints the row's name instead of
    // its raw bytes.
    friend void PrintTo(const IdentityCase& row, std::ostream* out) { *out << row.name; }
};

class IdentityComparison : public testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityComparison, TellsSameAndChanged) {
    EXPECT_EQ(same_claude_identity(GetParam().a, GetParam().b), GetParam().same);
    EXPECT_EQ(claude_identity_changed(GetParam().a, GetParam().b), GetParam().changed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IdentityComparison,
    testing::Values(
        IdentityCase{"EmailsDifferOnlyInCase", {"A@x.com", "Org"}, {"a@X.com", "Org"}, true, false},
        IdentityCase{"OtherEmail", {"a@x.com", {}}, {"b@x.com", {}}, false, true},
        IdentityCase{"OneEmailMissing", {{}, {}}, {"b@x.com", {}}, false, false},
        IdentityCase{"OneOrganizationMissing", {"a@x.com", "Org"}, {"a@x.com", {}}, false, false},
        IdentityCase{"OtherOrganization", {"a@x.com", "Org"}, {"a@x.com", "org"}, false, true}),
    [](const auto& row) { return std::string(row.param.name); });

Environment environment_with(std::map<std::string, std::string> variables) {
    return Environment(std::move(variables));
}

// XDG_STATE_HOME counts only as an absolute path. The value "relative" is passed over, and the
// folder falls back to .local/state under HOME, just as when the variable is unset. With neither
// variable there is no folder at all.
TEST(UsageProbeDirectory, LiesInTheUsersStateFolder) {
    EXPECT_EQ(usage_probe_directory(environment_with({{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/state"}})),
              fs::path("/state/kestrelon/claude-usage-probe"));
    EXPECT_EQ(usage_probe_directory(environment_with({{"HOME", "/home/u"}, {"XDG_STATE_HOME", "relative"}})),
              fs::path("/home/u/.local/state/kestrelon/claude-usage-probe"));
    EXPECT_EQ(usage_probe_directory(environment_with({{"HOME", "/home/u"}})),
              fs::path("/home/u/.local/state/kestrelon/claude-usage-probe"));
    EXPECT_EQ(usage_probe_directory(Environment()), std::nullopt);
}

}  // namespace
}  // namespace kestrelon::claude_code
