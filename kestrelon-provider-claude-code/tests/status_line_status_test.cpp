/*
 * Checks how facts about a Claude configuration folder become one quota state, at two levels. The
 * table feeds hand-made facts to decide_quota_state and pins down which rule wins when several
 * apply. The StatusOfFolder tests write real files into a temporary home and call
 * status_line_status, which covers gathering those facts as well as the decision. Both levels
 * measure time from kNow, so the ages of captures and probes are exact.
 */
#include "kestrelon/claude_code/status_line_status.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kestrelon/claude_code/usage_cache.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

using Vars = std::map<std::string, std::string>;

namespace fs = std::filesystem;
using nlohmann::json;
using platform::Environment;
using test_support::FakeClock;
using test_support::TempDir;

// Times in the tests are offsets in seconds from this value, and the fixture's clock is set to it
// too.
constexpr std::uint64_t kNow = 1'765'000'000;

// The cache is held by value beside the facts because the facts refer to it through a pointer,
// which the test body sets. A row leaves now out as well, since the test fills it in.
struct StateCase {
    std::string name;
    QuotaStateFacts facts;
    std::optional<ClaudeStatusCache> cache;
    QuotaState expected;
};

void PrintTo(const StateCase& row, std::ostream* out) {
    *out << row.name;
}

class QuotaStateDecision : public testing::TestWithParam<StateCase> {};

TEST_P(QuotaStateDecision, TakesTheFirstRuleThatMatches) {
    // A copy, because the parameter is const and two of its fields are still to be set.
    auto facts = GetParam().facts;
    facts.now = kNow;
    // Points into the parameter itself, which outlives the call. A row with no cache leaves the
    // pointer as the facts have it.
    if (GetParam().cache)
        facts.cache = &*GetParam().cache;
    EXPECT_EQ(decide_quota_state(facts), GetParam().expected);
}

// The latest capture is fixed at kNow, so a row that sets first changes the age of the first
// capture and nothing else.
ClaudeStatusCache cache_of(std::uint64_t count, bool saw, std::uint64_t first = kNow) {
    return ClaudeStatusCache{
        .captured_at = kNow, .first_captured_at = first, .capture_count = count, .saw_api_response = saw};
}

// Rows named "Beats" set two facts at once to fix their order. For an installed line without fresh
// windows, a seen answer means PlanNotProvided, while three captures without an answer still wait.
// With a count of 0 the age of the first capture decides: 299 seconds waits, 300 gives up. A first
// capture 500 seconds ahead must also wait; a plain unsigned kNow - first would wrap to a huge age
// and give the opposite result.
INSTANTIATE_TEST_SUITE_P(
    Rules, QuotaStateDecision,
    testing::Values(
        StateCase{"FreshProbeBeatsProblems",
                  {.probe_fresh = true, .has_problems = true},
                  std::nullopt,
                  QuotaState::Available},
        StateCase{"ProblemsBeatInstalled",
                  {.has_problems = true, .installed = true},
                  std::nullopt,
                  QuotaState::Error},
        StateCase{"InstalledWithoutCache", {.installed = true}, std::nullopt, QuotaState::WaitingForSession},
        StateCase{"InstalledWithFreshCapture",
                  {.installed = true, .capture_fresh = true},
                  cache_of(1, true),
                  QuotaState::Available},
        StateCase{"InstalledAnswerSeenWithoutWindows",
                  {.installed = true},
                  cache_of(3, true),
                  QuotaState::PlanNotProvided},
        StateCase{"InstalledCapturesWithoutAnswer",
                  {.installed = true},
                  cache_of(3, false),
                  QuotaState::WaitingForQuota},
        StateCase{"InstalledNoCountFirstCapture299SecondsBack",
                  {.installed = true},
                  cache_of(0, false, kNow - 299),
                  QuotaState::WaitingForQuota},
        StateCase{"InstalledNoCountFirstCapture300SecondsBack",
                  {.installed = true},
                  cache_of(0, false, kNow - 300),
                  QuotaState::PlanNotProvided},
        StateCase{"InstalledNoCountFirstCaptureAhead",
                  {.installed = true},
                  cache_of(0, false, kNow + 500),
                  QuotaState::WaitingForQuota},
        StateCase{"DisabledBeatsAmbiguous",
                  {.explicitly_disabled = true, .config_ambiguous = true},
                  std::nullopt,
                  QuotaState::Disabled},
        StateCase{"AmbiguousBeatsForeignLine",
                  {.config_ambiguous = true, .has_existing_status_line = true},
                  std::nullopt,
                  QuotaState::PathConfirmationRequired},
        StateCase{"ForeignLine",
                  {.has_existing_status_line = true},
                  std::nullopt,
                  QuotaState::StatusLineConfirmationRequired},
        StateCase{"Nothing", {}, std::nullopt, QuotaState::ReadyToEnable}),
    [](const auto& row) { return row.param.name; });

TEST(QuotaStateDecision, UsesCapturedAtWhenTheFirstCaptureIsUnknown) {
    // The first capture time is left unset, so the age comes from captured_at: 301 seconds, past
    // the 300 at which waiting ends.
    const ClaudeStatusCache old{.captured_at = kNow - 301};
    EXPECT_EQ(decide_quota_state({.installed = true, .cache = &old, .now = kNow}),
              QuotaState::PlanNotProvided);
}

// A configuration folder in a temporary home, read through status_line_status.
class StatusOfFolder : public testing::Test {
protected:
    StatusOfFolder() { fs::create_directories(claude()); }

    fs::path claude() const { return home_.path() / ".claude"; }
    void write(const std::string& name, const std::string& text) { home_.write(".claude/" + name, text); }
    // Builds a fresh environment and reads the folder again on each call, so a test can change a
    // file and ask again. HOME is the single variable set, which keeps the real user's folders
    // out.
    usage::ProviderResult<ClaudeStatusLineStatus> status() const {
        return status_line_status(Environment(Vars{{"HOME", home_.path().string()}}), clock_);
    }
    // The entry counts as ours through its command text; no program exists at /k.
    void install_ours() {
        write("settings.json", R"({"statusLine": {"command": "'/k' capture-claude-status"}})");
    }

    TempDir home_;
    FakeClock clock_{kNow};
};

TEST_F(StatusOfFolder, NothingThereIsReadyToEnable) {
    // Needs this-> because the local variable of the same name hides the method from its own
    // initialiser.
    auto status = this->status();
    ASSERT_TRUE(status) << status.error().text;
    // Compares the whole object, so a key added, dropped or renamed fails here. Unknown values are
    // expected as null, not left out.
    EXPECT_EQ(status_line_status_json(*status),
              json({{"installed", false},
                    {"hasExistingStatusLine", false},
                    {"settingsPath", (claude() / "settings.json").string()},
                    {"cachePath", (claude() / "kestrelon-status.json").string()},
                    {"quotaState", "ready_to_enable"},
                    {"quotaAvailable", false},
                    {"lastCapturedAt", nullptr},
                    {"claudeVersion", nullptr},
                    {"configSource", "default"},
                    {"configAmbiguous", false},
                    {"configCandidates", json::array({claude().string()})},
                    {"autoEnableAllowed", true},
                    {"explicitlyDisabled", false},
                    {"lastError", nullptr}}));
}

TEST_F(StatusOfFolder, ForeignEntryNeedsConfirmationButNullDoesNot) {
    // An empty object is already an entry of someone else's, so automatic enabling is refused; an
    // explicit null below counts as no entry.
    write("settings.json", R"({"statusLine": {}})");
    EXPECT_EQ(status()->quota_state, QuotaState::StatusLineConfirmationRequired);
    EXPECT_TRUE(status()->has_existing_status_line);
    EXPECT_FALSE(status()->auto_enable_allowed);
    write("settings.json", R"({"statusLine": null})");
    EXPECT_EQ(status()->quota_state, QuotaState::ReadyToEnable);
    // Valid JSON that is not an object is treated as having no status line, not as an error.
    write("settings.json", R"(["not", "an", "object"])");
    EXPECT_EQ(status()->quota_state, QuotaState::ReadyToEnable);
}

TEST_F(StatusOfFolder, AmbiguousFolderAndDisabledCollection) {
    // A second folder beside .claude with a history file makes two candidates, and the choice has
    // to be confirmed.
    home_.write(".claude-work/history.jsonl", "");
    EXPECT_EQ(status()->quota_state, QuotaState::PathConfirmationRequired);
    EXPECT_EQ(status()->config_candidates.size(), 2u);
    // The second folder is still there, so this shows that switching collection off outranks the
    // open choice of folder.
    write("kestrelon-integration.json", R"({"quotaCollectionDisabled": true})");
    EXPECT_EQ(status()->quota_state, QuotaState::Disabled);
    EXPECT_TRUE(status()->explicitly_disabled);
}

TEST_F(StatusOfFolder, InstalledWithAFreshCaptureIsAvailable) {
    install_ours();
    // Our entry alone, with no capture yet, is a state of its own; the cache written next moves it
    // on.
    EXPECT_EQ(status()->quota_state, QuotaState::WaitingForSession);
    ClaudeStatusCache cache{.captured_at = kNow - 10, .capture_count = 1, .claude_version = "2.1.351"};
    // The window resets an hour after kNow and the capture is 10 seconds old, so neither has run
    // out.
    cache.rate_limits.five_hour = ClaudeRateLimitWindow{40, kNow + 3600};
    ASSERT_TRUE(write_status_cache(claude() / "kestrelon-status.json", cache));
    auto status = this->status();
    EXPECT_EQ(status->quota_state, QuotaState::Available);
    EXPECT_TRUE(status->quota_available);
    EXPECT_EQ(status->last_captured_at, kNow - 10);
    EXPECT_EQ(status->claude_version, "2.1.351");
    EXPECT_TRUE(status->installed);
}

TEST_F(StatusOfFolder, BrokenPreferencesAndCacheAreJoinedInLastError) {
    install_ours();
    // An unsupported schema does not fail the call: the status still comes back, with the text in
    // last_error. Collection is not taken as disabled, yet automatic enabling is held back.
    write("kestrelon-integration.json", R"({"schemaVersion": 2})");
    EXPECT_EQ(status()->last_error,
              "provider returned invalid data: Unsupported Claude integration preferences schema 2");
    EXPECT_EQ(status()->quota_state, QuotaState::Error);
    EXPECT_FALSE(status()->explicitly_disabled);
    EXPECT_FALSE(status()->auto_enable_allowed);
    // Breaks a second file, so both messages must appear, preferences first, joined by "; ". The
    // check stops at the prefix because the rest is the detail of the parse failure.
    write("kestrelon-status.json", "{");
    auto status = this->status();
    ASSERT_TRUE(status->last_error);
    EXPECT_TRUE(
        status->last_error->starts_with("provider returned invalid data: Unsupported Claude integration "
                                        "preferences schema 2; provider returned "
                                        "invalid data: "))
        << *status->last_error;
}

TEST_F(StatusOfFolder, FreshProbeResultCountsUnlessCollectionIsDisabled) {
    // Leaves a problem in place on purpose: the fresh probe must still win with Available while
    // last_error keeps reporting it.
    write("kestrelon-integration.json", R"({"schemaVersion": 2})");
    const CachedUsage probe{.observed_at = kNow - 20,
                            .windows = {{.id = "five_hour", .role = "primary", .used_percent = 10}}};
    write("kestrelon-usage.json", write_cached_usage(probe).dump());
    auto status = this->status();
    EXPECT_EQ(status->quota_state, QuotaState::Available);
    // Nothing was captured through a status line here, so the time is the probe's own, 20 seconds
    // before kNow.
    EXPECT_EQ(status->last_captured_at, kNow - 20);
    EXPECT_TRUE(status->last_error);

    // The probe file is untouched and just as fresh, so the change from Available to Disabled
    // comes from the preferences alone.
    write("kestrelon-integration.json", R"({"quotaCollectionDisabled": true})");
    EXPECT_EQ(this->status()->quota_state, QuotaState::Disabled);
    EXPECT_FALSE(this->status()->quota_available);
}

TEST_F(StatusOfFolder, FailsWithoutAFolderOrWithBrokenSettings) {
    // An empty environment has no HOME, so no folder can be found and there is nothing to report a
    // status on.
    auto none = status_line_status(Environment(), clock_);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), (usage::ProviderError{usage::ProviderErrorKind::Unavailable,
                                                  "Claude configuration directory was not found"}));
    // Unreadable settings fail the whole call, unlike broken preferences or a broken cache, which
    // end up in last_error. The message names the file, and its tail is left unchecked.
    write("settings.json", "{ not json");
    auto broken = status();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, usage::ProviderErrorKind::InvalidData);
    EXPECT_TRUE(broken.error().text.starts_with("Claude settings " + (claude() / "settings.json").string() +
                                                " are not valid JSON: "))
        << broken.error().text;
}

}  // namespace
}  // namespace kestrelon::claude_code
