/*
 * Checks how an account is derived from the auth answer, the capture and the quotas, how long a
 * probe's email may stand in, and how the status line's refresh interval is set back to 60. The
 * account and email checks work on values in memory with the time passed in. The settings checks
 * write a real file in a temporary home, run the function on it and compare the whole text
 * afterwards. Two tables feed one test body each, so a new case is normally just a new row.
 */
#include "kestrelon/claude_code/claude_snapshot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "kestrelon/platform/files.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

using nlohmann::json;
using usage::ProviderAccount;
using usage::Quality;

// None passes a null pointer. WithoutWindows passes a capture that exists but holds no rate
// limits, which matters for a signed-out CLI.
enum class Capture { None, WithoutWindows, WithWindows };

struct AccountCase {
    const char* name;
    // No value means there was no auth answer at all and becomes a null pointer. That differs from
    // an answer of the wrong shape such as "[1]", which still yields an account.
    std::optional<const char*> auth;
    Capture capture;
    bool quotas;
    // No value means that no account may be derived.
    std::optional<ProviderAccount> expected;
    // Authoritative is expected where the auth answer names the plan itself ("max", "team"). A
    // "subscription" plan concluded from windows or quotas stays Derived.
    Quality quality = Quality::Derived;
    std::optional<std::string> probe_email = std::nullopt;

    friend void PrintTo(const AccountCase& row, std::ostream* out) { *out << row.name; }
};

class ClaudeAccount : public testing::TestWithParam<AccountCase> {};

TEST_P(ClaudeAccount, IsDerivedFromAuthStatusCaptureAndQuotas) {
    const auto& row = GetParam();
    // Kept in a local variable because AccountFacts takes a plain pointer to it, which must stay
    // valid during the call.
    const auto auth = row.auth ? std::optional<json>(json::parse(*row.auth)) : std::nullopt;
    ClaudeStatusCache capture;
    // One window is enough to count as a subscription; the seven-day one stays empty.
    if (row.capture == Capture::WithWindows)
        capture.rate_limits.five_hour = ClaudeRateLimitWindow{12, 2000};
    const auto account = claude_account(AccountFacts{
        .auth_status = auth ? &*auth : nullptr,
        .capture = row.capture == Capture::None ? nullptr : &capture,
        .quotas_present = row.quotas,
        .recent_probe_email = row.probe_email,
        .now = 1000,
    });
    if (!row.expected) {
        // The streamed text is evaluated only when the expectation fails, so the account is read
        // only when there is one.
        EXPECT_FALSE(account) << account->value.account_type.value_or("-");
        return;
    }
    ASSERT_TRUE(account);
    EXPECT_EQ(account->value, *row.expected);
    EXPECT_EQ(account->provenance,
              (usage::Provenance{.source = usage::ProvenanceSource::named(usage::SourceKind::LocalAuth),
                                 .scope = usage::Scope::Account,
                                 .quality = row.quality,
                                 .observed_at = 1000}));
}

// Fields left out stay without a value, and the test compares the whole struct. A row such as
// account("claude.ai") therefore also demands that there is no email and no plan.
ProviderAccount account(std::optional<std::string> type, std::optional<std::string> email = std::nullopt,
                        std::optional<std::string> plan = std::nullopt) {
    return {.account_type = std::move(type), .email = std::move(email), .plan_type = std::move(plan)};
}

// The account type falls back to "claude_code" when the answer names no known method. Quotas
// outweigh the method: "api_key" alone gives "api", but with quotas present it gives "claude.ai".
// Emails are trimmed and keep their case, blank plans count as none, and the probe's email is used
// only when the auth answer has none. Signed out gives no account unless a capture exists, even
// one without windows.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClaudeAccount,
    testing::Values(
        AccountCase{"OAuthInAnyCase", R"({"authMethod":"OAuth","email":"  Jane@Example.com "})",
                    Capture::None, false, account("claude.ai", "Jane@Example.com")},
        AccountCase{"DomainWithoutItsDot", R"({"authMethod":"ClaudeAI"})", Capture::None, false,
                    account("claude.ai")},
        AccountCase{"ApiKey", R"({"authMethod":"api_key","account":{"email":"k@x.io"}})", Capture::None,
                    false, account("api", "k@x.io")},
        AccountCase{"Console", R"({"authMethod":"console"})", Capture::None, false, account("claude_code")},
        AccountCase{"AnswerThatIsNoObject", "[1]", Capture::None, false, account("claude_code")},
        AccountCase{"CaptureWithWindowsAlone", std::nullopt, Capture::WithWindows, false,
                    account("claude.ai", std::nullopt, "subscription")},
        AccountCase{"PlanOnlyUnderSubscriptionType", R"({"subscription":{"type":"max"}})", Capture::None,
                    false, account("claude_code", std::nullopt, "max"), Quality::Authoritative},
        AccountCase{"BlankPlanIsNoPlan", R"({"planType":"   ","plan_type":""})", Capture::None, false,
                    account("claude_code")},
        AccountCase{"SignedOutWithoutCapture", R"({"loggedIn":false,"authMethod":"claude.ai"})",
                    Capture::None, false, std::nullopt},
        AccountCase{"SignedOutWithCapture", R"({"loggedIn":false})", Capture::WithoutWindows, false,
                    account("claude_code")},
        AccountCase{"CaptureWithoutWindowsAlone", std::nullopt, Capture::WithoutWindows, false, std::nullopt},
        AccountCase{"QuotasOverruleApi", R"({"authMethod":"api_key","planType":"team"})", Capture::None, true,
                    account("claude.ai", std::nullopt, "team"), Quality::Authoritative},
        AccountCase{"QuotasGiveTheSubscriptionPlan", R"({"authMethod":"claude.ai"})", Capture::None, true,
                    account("claude.ai", std::nullopt, "subscription")},
        AccountCase{"ProbeEmailFillsTheGap", R"({"authMethod":"claude.ai"})", Capture::None, false,
                    account("claude.ai", "probe@example.com"), Quality::Derived, "probe@example.com"},
        AccountCase{"AuthEmailBeatsTheProbes", R"({"email":"auth@example.com"})", Capture::None, false,
                    account("claude_code", "auth@example.com"), Quality::Derived, "probe@example.com"}),
    [](const auto& info) { return std::string(info.param.name); });

// Observed at 10'000, the email is still offered at 10'180, an age of 180 seconds, and gone at
// 10'200. An observation slightly ahead of the clock is accepted up to 5 seconds: 9'995 passes,
// 9'994 does not.
TEST(RecentProbeEmail, IsOfferedForThreeMinutesWhileNoProbeHasFailed) {
    UsageProbeState state;
    state.probe_cached_usage = CachedUsage{.observed_at = 10'000, .identity = AccountIdentity{"p@x.io", {}}};
    EXPECT_EQ(recent_probe_email(state, 10'100), "p@x.io");
    EXPECT_EQ(recent_probe_email(state, 10'180), "p@x.io");
    EXPECT_EQ(recent_probe_email(state, 10'200), std::nullopt);
    EXPECT_EQ(recent_probe_email(state, 9'995), "p@x.io");
    EXPECT_EQ(recent_probe_email(state, 9'994), std::nullopt);
    // A single failure withholds the email at 10'100, a time at which it was offered above.
    state.probe_failures = 1;
    EXPECT_EQ(recent_probe_email(state, 10'100), std::nullopt);
}

struct SettingsCase {
    const char* name;
    // Raw text and not a JSON value, because spacing and member order are part of what is checked.
    std::string settings;
    // The file afterwards; the same text when it must not be written.
    std::string after;

    friend void PrintTo(const SettingsCase& row, std::ostream* out) { *out << row.name; }
};

class StatusLineRefreshInterval : public testing::TestWithParam<SettingsCase> {};

// Only our entry is written again, in the file's own manner; every other byte stays.
TEST_P(StatusLineRefreshInterval, IsSetBackToSixtyOnlyOnOurOwnLine) {
    test_support::TempDir home;
    const auto path = home.write(".claude/settings.json", GetParam().settings);
    const platform::Environment environment{{{"HOME", home.path().string()}}};
    std::vector<std::string> warnings;
    keep_status_line_refresh_interval(environment, warnings);
    // warnings.front() is evaluated only when this fails, and then the vector is not empty.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    const auto text = platform::read_bounded(path, 1 << 20);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, GetParam().after);
}

// A fragment without braces, so that a row can put an interval, or none, in front of it.
constexpr const char* kOwnLine = R"("command": "/opt/kestrelon capture-claude-status", "type": "command")";
// Compact, although kOwnLine has spaces: in a file written on one line the replaced entry comes
// out without them, and its members keep their order.
constexpr const char* kOwnLineAtSixty =
    R"({"refreshInterval":60,"command":"/opt/kestrelon capture-claude-status","type":"command"})";

// Uses one text as input and as expected result, so the two cannot drift apart.
SettingsCase unchanged(const char* name, std::string settings) {
    return SettingsCase{name, settings, settings};
}

// Anything but the integer 60 is replaced on our own line: 30, 60.0 and the text "60" all become
// 60, and a missing interval is appended as the last member. In a file spread over lines the new
// entry is indented to match. OwnLineAtSixty keeps its spaces, which shows that a correct entry is
// not reformatted.
INSTANTIATE_TEST_SUITE_P(
    Rows, StatusLineRefreshInterval,
    testing::Values(
        SettingsCase{
            "OwnLineAtThirty",
            std::string(R"({"statusLine": {"refreshInterval": 30, )") + kOwnLine + R"(}, "model": "opus"})",
            std::string(R"({"statusLine": )") + kOwnLineAtSixty + R"(, "model": "opus"})"},
        SettingsCase{"OwnLineWithoutInterval",
                     std::string(R"({"model": "opus", "statusLine": {)") + kOwnLine + "}}",
                     R"({"model": "opus", "statusLine": {"command":"/opt/kestrelon capture-claude-status",)"
                     R"("type":"command","refreshInterval":60}})"},
        SettingsCase{
            "OwnLineAtSixtyPointZero",
            std::string(R"({"model": "opus", "statusLine": {"refreshInterval": 60.0, )") + kOwnLine + "}}",
            std::string(R"({"model": "opus", "statusLine": )") + kOwnLineAtSixty + "}"},
        SettingsCase{
            "OwnLineAtTextSixty",
            std::string("{\n  \"model\": \"opus\",\n  \"statusLine\": {\"refreshInterval\": \"60\", ") +
                kOwnLine + "}\n}",
            "{\n  \"model\": \"opus\",\n  \"statusLine\": {\n    \"refreshInterval\": 60,\n    \"command\": "
            "\"/opt/kestrelon capture-claude-status\",\n    \"type\": \"command\"\n  }\n}"},
        unchanged("OwnLineAtSixty", std::string(R"({"statusLine": {"refreshInterval": 60, )") + kOwnLine +
                                        R"(}, "model": "opus"})"),
        unchanged("ForeignLineAtThirty",
                  R"({"statusLine": {"command": "~/line.sh", "refreshInterval": 30}, "model": "opus"})"),
        unchanged("StatusLineThatIsNoObject", R"({"statusLine": "capture-claude-status"})"),
        unchanged("SettingsThatAreNoObject", "[]")),
    [](const auto& info) { return std::string(info.param.name); });

// The rows above are listed as Rows/StatusLineRefreshInterval, so this plain test can share the
// suite name. Text that cannot be parsed gives one warning instead of an error to the caller.
TEST(StatusLineRefreshInterval, WarnsAboutSettingsThatAreNotJson) {
    test_support::TempDir home;
    home.write(".claude/settings.json", "{not json");
    std::vector<std::string> warnings;
    keep_status_line_refresh_interval(platform::Environment{{{"HOME", home.path().string()}}}, warnings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("provider returned invalid data: ")) << warnings[0];
}

}  // namespace
}  // namespace kestrelon::claude_code
