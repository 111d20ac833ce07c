/*
 * Runs a ClaudeCodeProvider against a temporary home, a scripted CLI and a clock moved by hand,
 * and checks what it reports and how often it asks the CLI. One fixture owns the folder,
 * environment, clock and CLI and builds the provider on first use, so a test adds its CLI before
 * it first calls provider(). The table rows turn files on disk into an expected descriptor. The
 * remaining tests send a request or take snapshots, then compare values, errors, warnings and the
 * number of calls the scripted CLI counted.
 */
#include "kestrelon/claude_code/claude_code_provider.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kestrelon/claude_code/usage_probe.hpp"
#include "kestrelon/test_support/fake_claude_cli.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeClaudeCli;
using test_support::FakeClock;
using test_support::TempDir;
using usage::ProviderError;
using usage::ProviderErrorKind;

// Both rate limit windows are null here, yet the CaptureOnly row expects "account.read" and
// "usage.quotas": the capture file brings these capabilities even when it holds no quota figures.
constexpr const char* kCapture =
    R"({"schemaVersion":1,"capturedAt":1,"firstCapturedAt":1,"captureCount":1,"sawApiResponse":false,)"
    R"("claudeVersion":null,"rateLimits":{"fiveHour":null,"sevenDay":null},"quotaObservedAt":null,)"
    R"("quotaObservationKey":null,"accountIdentity":null})";

// A home with a configuration folder and, when asked, the scripted Claude CLI as CLAUDE_BINARY.
// Without it PATH leads nowhere, so no Claude CLI of the machine is found.
class ClaudeCodeProviderTest : public testing::Test {
protected:
    // Only names the folder. A test that writes into it has to create it first, because
    // std::ofstream makes no folders.
    fs::path config() const { return dir_.path() / "home" / ".claude"; }
    fs::path cli_path() const { return dir_.path() / "bin" / "claude"; }

    // Call this before provider(): that call hands environment_ over and later ones return the
    // same object, so a variable set afterwards would build no new provider.
    void add_cli(const test_support::FakeClaudeScript& script = {}) {
        cli_.emplace(cli_path(), script);
        environment_.set("CLAUDE_BINARY", cli_path().string());
        // The scripted CLI is a shell script that needs the system's tools.
        environment_.set("PATH", "/usr/bin:/bin");
    }

    // Built late so that a test can still change environment_. Within one test each call returns
    // the same provider, which is what lets the tests see an auth status being reused.
    ClaudeCodeProvider& provider() {
        if (!provider_)
            provider_ = *ClaudeCodeProvider::create({.environment = environment_,
                                                     .runner = platform::system_process_runner(),
                                                     .clock = clock_,
                                                     .probe_budget = std::chrono::milliseconds{2'000}});
        return *provider_;
    }

    // Stays the first member: environment_ is initialised from its path, and members are
    // initialised in the order of declaration. Destruction runs in reverse, so the provider goes
    // before the CLI, the clock and the folder.
    TempDir dir_;
    platform::Environment environment_{{{"HOME", (dir_.path() / "home").string()},
                                        {"PATH", (dir_.path() / "nowhere").string()},
                                        {"XDG_STATE_HOME", (dir_.path() / "state").string()}}};
    // ShowsStatisticsAloneWithoutCli expects this same number as collected_at, so the two change
    // together.
    FakeClock clock_{1'797'411'600};
    std::optional<FakeClaudeCli> cli_;
    std::unique_ptr<ClaudeCodeProvider> provider_;
};

// File and Folder are separate values because the kind of entry matters: a folder at the
// statistics path or a file at the projects path must count as absent.
enum class Place { None, File, Folder };

struct DescriptorCase {
    const char* name;
    Place stats;
    Place projects;
    bool capture;
    // Also the expected `available` of both the descriptor and its instance; files alone never
    // make a row available.
    bool cli;
    // Compared as a vector, so the order counts as well as the content.
    std::vector<std::string> capabilities;
    // "cli", "stats", "capture" or empty for no detail.
    std::string detail;

    // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a
    // dump of its bytes.
    friend void PrintTo(const DescriptorCase& row, std::ostream* out) { *out << row.name; }
};

class ClaudeCodeDescriptor : public ClaudeCodeProviderTest,
                             public testing::WithParamInterface<DescriptorCase> {};

// None leaves the path untouched. A file gets its parent folders first, and its content is an
// empty JSON object, so it parses but holds no figures.
void make(const fs::path& path, Place place) {
    if (place == Place::Folder)
        fs::create_directories(path);
    if (place == Place::File) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "{}";
    }
}

TEST_P(ClaudeCodeDescriptor, ListsWhatTheMachineHolds) {
    const auto& row = GetParam();
    // Made for every row, so NothingOfClaudeCode shows that an empty configuration folder adds no
    // capability.
    fs::create_directories(config());
    make(config() / "stats-cache.json", row.stats);
    make(config() / "projects", row.projects);
    if (row.capture)
        std::ofstream(config() / "kestrelon-status.json") << kCapture;
    if (row.cli)
        add_cli();

    const auto descriptor = provider().descriptor();
    EXPECT_EQ(descriptor.id, "claude_code");
    EXPECT_EQ(descriptor.display_name, "Claude Code");
    EXPECT_EQ(descriptor.capabilities, row.capabilities);
    EXPECT_EQ(descriptor.available, row.cli);
    ASSERT_EQ(descriptor.instances.size(), 1u);
    const auto& instance = descriptor.instances[0];
    EXPECT_EQ(instance.id, "default");
    EXPECT_EQ(instance.display_name, "Default");
    EXPECT_EQ(instance.available, row.cli);
    // The rows hold a keyword because the temporary path is known only at run time. An empty
    // keyword leaves this without a value, and the instance must then have no detail either.
    std::optional<std::string> detail;
    if (row.detail == "cli")
        detail = cli_path().string();
    else if (row.detail == "stats")
        detail = (config() / "stats-cache.json").string();
    else if (row.detail == "capture")
        detail = (config() / "kestrelon-status.json").string();
    EXPECT_EQ(instance.detail, detail);
}

const std::vector<std::string> kDiagnostics{"diagnostics.read"};
const std::vector<std::string> kTokens{"diagnostics.read", "usage.tokens", "usage.tokens.history"};
const std::vector<std::string> kAccount{"diagnostics.read", "account.read", "usage.quotas"};
const std::vector<std::string> kAll{"diagnostics.read", "usage.tokens", "usage.tokens.history",
                                    "account.read", "usage.quotas"};

// The last row has all sources at once and expects the CLI path, so the CLI wins over statistics
// and capture as the detail. ProjectsFolderOnly has token capabilities but no detail.
// StatisticsFolderAndProjectsFile swaps the two kinds of entry and falls back to diagnostics
// alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClaudeCodeDescriptor,
    testing::Values(
        DescriptorCase{"NothingOfClaudeCode", Place::None, Place::None, false, false, kDiagnostics, ""},
        DescriptorCase{"StatisticsOnly", Place::File, Place::None, false, false, kTokens, "stats"},
        DescriptorCase{"ProjectsFolderOnly", Place::None, Place::Folder, false, false, kTokens, ""},
        DescriptorCase{"CaptureOnly", Place::None, Place::None, true, false, kAccount, "capture"},
        DescriptorCase{"StatisticsFolderAndProjectsFile", Place::Folder, Place::File, false, false,
                       kDiagnostics, ""},
        DescriptorCase{"CliBeforeEveryFile", Place::File, Place::Folder, true, true, kAll, "cli"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClaudeCodeProviderTest, AnswersNoMethodOfItsOwn) {
    EXPECT_EQ(provider().handle_request("usage.refresh", nlohmann::json::object()),
              std::unexpected(ProviderError{ProviderErrorKind::CapabilityUnsupported, "usage.refresh"}));
}

// Instance ids are case-sensitive: "Default" is the display name and is refused, "default" is the
// id. Both failures have the kind Unavailable, so only the text tells an unknown instance from one
// without data.
TEST_F(ClaudeCodeProviderTest, KnowsOnlyTheDefaultInstanceAndFailsWithNothingToShow) {
    EXPECT_EQ(provider().read_snapshot("Default"),
              std::unexpected(ProviderError{ProviderErrorKind::Unavailable,
                                            "Claude Code instance Default was not discovered"}));
    EXPECT_EQ(
        provider().read_snapshot("default"),
        std::unexpected(ProviderError{ProviderErrorKind::Unavailable,
                                      "Claude Code did not provide account, quota, or local usage data"}));
}

// Lifetime tokens are the sum over the models, 70 + 30 = 100. Missing quotas are a warning here,
// not an error, because the statistics still give the snapshot something to show.
TEST_F(ClaudeCodeProviderTest, ShowsStatisticsAloneWithoutCli) {
    fs::create_directories(config());
    std::ofstream(config() / "stats-cache.json")
        << R"({"dailyModelTokens":[{"date":"2026-12-15","tokensByModel":{"opus":70,"sonnet":30}}]})";
    const auto snapshot = provider().snapshot("default");
    ASSERT_TRUE(snapshot) << snapshot.error().text;
    EXPECT_EQ(snapshot->provider_id, "claude_code");
    EXPECT_EQ(snapshot->collected_at, 1'797'411'600u);
    EXPECT_FALSE(snapshot->account);
    EXPECT_FALSE(snapshot->quotas);
    ASSERT_TRUE(snapshot->token_usage);
    EXPECT_EQ(snapshot->token_usage->value.lifetime, 100u);
    EXPECT_EQ(snapshot->warnings,
              std::vector<std::string>{"Claude quotas unavailable: no current subscription quota sample"});
}

TEST_F(ClaudeCodeProviderTest, ReusesTheAuthStatusWithinItsLifetimeAndAsksAgainWhenForced) {
    add_cli();
    auto& claude = provider();
    const auto first = claude.read_snapshot("default");
    ASSERT_TRUE(first) << first.error().text;
    // The answer is now 299 seconds old and is still reused, so the count stays at 1.
    clock_.advance(299s);
    const auto cached = claude.read_snapshot("default");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cli_->auth_status_calls(), 1);
    ASSERT_TRUE(cached->account);
    EXPECT_EQ(cached->account->value.email, "User@Example.com");
    EXPECT_EQ(cached->account->value.account_type, "claude.ai");

    // The age reaches exactly 300 seconds, at which the answer no longer counts as fresh: the next
    // read makes call 2.
    clock_.advance(1s);
    ASSERT_TRUE(claude.read_snapshot("default"));
    EXPECT_EQ(cli_->auth_status_calls(), 2);

    // The scripted CLI draws no usage screen, so the forced probes fail; the auth status is asked
    // for each time all the same.
    ASSERT_TRUE(claude.force_snapshot("default"));
    // No time passes between the two forced snapshots, so neither may reuse an answer: 2 + 2 = 4
    // calls.
    ASSERT_TRUE(claude.force_snapshot("default"));
    EXPECT_EQ(cli_->auth_status_calls(), 4);

    // A plain snapshot reuses the answer for the refresh interval, then asks again.
    claude.set_quota_refresh_interval(3'600);  // clamped to 60
    ASSERT_TRUE(claude.snapshot("default"));
    EXPECT_EQ(cli_->auth_status_calls(), 4);
    // The last answer came from the forced snapshot and is now 60 seconds old. That is enough for
    // call 5 only because the interval was clamped; with 3600 in force the answer would still be
    // reused.
    clock_.advance(60s);
    ASSERT_TRUE(claude.snapshot("default"));
    EXPECT_EQ(cli_->auth_status_calls(), 5);
}

// The failure itself is cached: the second read starts no new call and no longer carries the parse
// warning, only the one about quotas.
TEST_F(ClaudeCodeProviderTest, RemembersAFailedAuthStatusWithItsWarningOnce) {
    // Exit code 0 with text that is not JSON, so the failure comes from parsing and not from the
    // exit code.
    add_cli({.auth_status = {"not json", 0}});
    fs::create_directories(config());
    // With neither account nor quotas, the statistics file is the one source left; without it
    // there would be nothing to show and the read would fail.
    std::ofstream(config() / "stats-cache.json") << "{}";
    const auto first = provider().read_snapshot("default");
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->account);
    ASSERT_FALSE(first->warnings.empty());
    EXPECT_TRUE(first->warnings[0].starts_with("provider returned invalid data: ")) << first->warnings[0];
    const auto second = provider().read_snapshot("default");
    ASSERT_TRUE(second);
    EXPECT_EQ(cli_->auth_status_calls(), 1);
    EXPECT_EQ(second->warnings,
              std::vector<std::string>{"Claude quotas unavailable: no current subscription quota sample"});
}

// Signed out, the CLI exits with code 1 and says "loggedIn": false. No probe is started for it, at
// no back-off step: the snapshot says only that nobody is signed in.
TEST_F(ClaudeCodeProviderTest, StartsNoProbeForASignedOutCli) {
    add_cli({.auth_status = {R"({"loggedIn": false, "authMethod": "none"})", 1}});
    auto& claude = provider();
    for (int refresh = 0; refresh < 3; ++refresh) {
        // Plain, forced, plain: the middle round checks that forcing does not start a probe
        // either.
        const auto snapshot = refresh == 1 ? claude.force_snapshot("default") : claude.snapshot("default");
        ASSERT_TRUE(snapshot) << snapshot.error().text;
        EXPECT_FALSE(snapshot->account);
        EXPECT_FALSE(snapshot->quotas);
        EXPECT_EQ(snapshot->warnings,
                  std::vector<std::string>{"Claude quotas unavailable: native CLI is not logged in"});
        // Longer than the auth status is kept, so each round asks again and the three rounds make
        // three calls.
        clock_.advance(301s);
    }
    // Discovery asks for the version once; a probe would have started the CLI with "--tools".
    for (const auto& call : cli_->calls())
        EXPECT_TRUE(call.starts_with("auth status --json ") || call.starts_with("--version ")) << call;
    EXPECT_EQ(cli_->auth_status_calls(), 3);
    // Worked out from the same environment the provider got, so this is the folder a probe would
    // have used.
    const auto probe_folder = usage_probe_directory(environment_);
    ASSERT_TRUE(probe_folder);
    EXPECT_FALSE(fs::exists(*probe_folder)) << "no probe folder was made";
}

}  // namespace
}  // namespace kestrelon::claude_code
