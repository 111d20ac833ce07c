#include "kestrelon/claude_code/status_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <string>

#include "kestrelon/platform/files.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

using nlohmann::json;
using test_support::TempDir;
using usage::ProviderErrorKind;
using usage::QuotaWindow;

struct ReadCase {
    std::string name;
    std::string file;
    std::string error;  // empty: the read succeeds
};

void PrintTo(const ReadCase& row, std::ostream* out) {
    *out << row.name;
}

class StatusCacheReader : public testing::TestWithParam<ReadCase> {};

TEST_P(StatusCacheReader, AcceptsOrRefusesTheFileAsAWhole) {
    TempDir dir;
    auto cache = read_status_cache(dir.write("kestrelon-status.json", GetParam().file));
    if (GetParam().error.empty()) {
        EXPECT_TRUE(cache) << cache.error().text;
        return;
    }
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().kind, ProviderErrorKind::InvalidData);
    EXPECT_EQ(cache.error().text, GetParam().error);
}

const std::string kMinimal = R"("schemaVersion": 1, "capturedAt": 100)";

INSTANTIATE_TEST_SUITE_P(
    Files, StatusCacheReader,
    testing::Values(
        ReadCase{"OnlyRequiredKeys", "{" + kMinimal + "}", ""},
        ReadCase{
            "UnknownKeysAnywhere",
            "{" + kMinimal + R"(, "extra": [1], "rateLimits": {"x": 1, "five_hour": {"used_percentage": 1,
                 "resets_at": 2, "more": null}}, "accountIdentity": {"email": null, "other": 1}})",
            ""},
        ReadCase{
            "NullsForOptionalValues",
            "{" + kMinimal + R"(, "quotaObservedAt": null, "claudeVersion": null, "quotaObservationKey": null,
                 "accountIdentity": null, "rateLimits": {"five_hour": null, "seven_day": null}})",
            ""},
        ReadCase{"OtherSchemaVersion", R"({"schemaVersion": 2, "capturedAt": 1})",
                 "Unsupported Claude quota cache schema 2"},
        ReadCase{"SchemaVersionBeyondThirtyTwoBits", R"({"schemaVersion": 4294967296, "capturedAt": 1})",
                 "Invalid Claude quota cache: invalid value: integer `4294967296`, expected u32"},
        ReadCase{"CapturedAtMissing", R"({"schemaVersion": 1})",
                 "Invalid Claude quota cache: missing field `capturedAt`"},
        ReadCase{"CapturedAtNegative", R"({"schemaVersion": 1, "capturedAt": -1})",
                 "Invalid Claude quota cache: invalid value: integer `-1`, expected u64"},
        ReadCase{"CapturedAtFraction", R"({"schemaVersion": 1, "capturedAt": 1.5})",
                 "Invalid Claude quota cache: invalid type: floating point `1.5`, expected u64"},
        ReadCase{"CountWithExponent", "{" + kMinimal + R"(, "captureCount": 1e2})",
                 "Invalid Claude quota cache: invalid type: floating point `100.0`, expected u64"},
        ReadCase{"RateLimitsNull", "{" + kMinimal + R"(, "rateLimits": null})",
                 "Invalid Claude quota cache: invalid type: null, expected struct ClaudeRateLimits"},
        ReadCase{"RateLimitsEmpty", "{" + kMinimal + R"(, "rateLimits": {}})", ""},
        ReadCase{"WindowWithoutResetTime",
                 "{" + kMinimal + R"(, "rateLimits": {"seven_day": {"used_percentage": 3}}})",
                 "Invalid Claude quota cache: missing field `resets_at`"},
        ReadCase{"SawApiResponseNotBoolean", "{" + kMinimal + R"(, "sawApiResponse": "yes"})",
                 "Invalid Claude quota cache: invalid type: string \"yes\", expected a boolean"},
        ReadCase{"IdentityEmailNotText", "{" + kMinimal + R"(, "accountIdentity": {"email": 5}})",
                 "Invalid Claude quota cache: invalid type: integer `5`, expected a string"},
        ReadCase{"TopLevelArray", "[1, 100]",
                 "Invalid Claude quota cache: invalid type: sequence, expected struct ClaudeStatusCache"}),
    [](const auto& row) { return row.param.name; });

TEST(StatusCacheReader, FillsDefaultsForMissingKeys) {
    TempDir dir;
    auto cache = read_status_cache(dir.write("c.json", "{" + kMinimal + "}"));
    ASSERT_TRUE(cache) << cache.error().text;
    EXPECT_EQ(*cache, (ClaudeStatusCache{.captured_at = 100}));
}

TEST(StatusCacheReader, PassesFileErrorsThrough) {
    TempDir dir;
    auto missing = read_status_cache(dir.path() / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ProviderErrorKind::Operation);
    auto large = read_status_cache(dir.write("big.json", "{}" + std::string(524'287, ' ')));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().text, (dir.path() / "big.json").string() + " is too large");
}

TEST(StatusCacheWriter, WritesAllTenKeysSortedAndReadsBackTheSameValues) {
    TempDir dir;
    const auto path = dir.path() / "kestrelon-status.json";
    const ClaudeStatusCache full{.captured_at = 200,
                                 .first_captured_at = 100,
                                 .capture_count = 3,
                                 .saw_api_response = true,
                                 .claude_version = "2.1.351",
                                 .rate_limits = {ClaudeRateLimitWindow{42.0, 1'765'003'600}, std::nullopt},
                                 .quota_observed_at = 150,
                                 .quota_observation_key = "{}",
                                 .account_identity = AccountIdentity{"a@b.c", std::nullopt}};
    ASSERT_TRUE(write_status_cache(path, full));
    EXPECT_EQ(
        *platform::read_bounded(path, 4096),
        "{\n"
        "  \"accountIdentity\": {\n    \"email\": \"a@b.c\",\n    \"organization\": null\n  },\n"
        "  \"captureCount\": 3,\n"
        "  \"capturedAt\": 200,\n"
        "  \"claudeVersion\": \"2.1.351\",\n"
        "  \"firstCapturedAt\": 100,\n"
        "  \"quotaObservationKey\": \"{}\",\n"
        "  \"quotaObservedAt\": 150,\n"
        "  \"rateLimits\": {\n"
        "    \"five_hour\": {\n      \"resets_at\": 1765003600,\n      \"used_percentage\": 42.0\n    },\n"
        "    \"seven_day\": null\n"
        "  },\n"
        "  \"sawApiResponse\": true,\n"
        "  \"schemaVersion\": 1\n"
        "}");
    EXPECT_EQ(read_status_cache(path), full);

    const ClaudeStatusCache bare{.captured_at = 5};
    ASSERT_TRUE(write_status_cache(path, bare));
    auto written = json::parse(*platform::read_bounded(path, 4096));
    EXPECT_EQ(written.size(), 10u);
    EXPECT_TRUE(written["accountIdentity"].is_null());
    EXPECT_TRUE(written["quotaObservedAt"].is_null());
    EXPECT_EQ(read_status_cache(path), bare);
}

// The file names the signed-in account, so others on the machine may not read it, even when an
// earlier version left it readable.
TEST(StatusCacheWriter, LeavesAFileOnlyItsOwnerMayRead) {
    TempDir dir;
    const auto path = dir.path() / "kestrelon-status.json";
    const ClaudeStatusCache cache{.captured_at = 5, .account_identity = AccountIdentity{"a@b.c", "Org"}};
    const mode_t old_umask = ::umask(0);
    const auto created = write_status_cache(path, cache);
    ::umask(old_umask);
    ASSERT_TRUE(created);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    ASSERT_TRUE(write_status_cache(path, cache));
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
}

TEST(StatusCacheWriter, WritesAPercentageThatIsNotFiniteAsNull) {
    ClaudeStatusCache cache{.captured_at = 1};
    cache.rate_limits.seven_day = ClaudeRateLimitWindow{std::numeric_limits<double>::infinity(), 9};
    EXPECT_TRUE(status_cache_json(cache)["rateLimits"]["seven_day"]["used_percentage"].is_null());
}

struct WindowCase {
    std::string name;
    std::string rate_limits;
    std::optional<ClaudeRateLimitWindow> expected;
};

void PrintTo(const WindowCase& row, std::ostream* out) {
    *out << row.name;
}

class StatusRateLimitWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(StatusRateLimitWindow, ReadsTheFiveHourWindowOfTheStatusJson) {
    auto status = json::parse(R"({"rate_limits": )" + GetParam().rate_limits + "}");
    EXPECT_EQ(read_status_rate_limit_window(status, "five_hour"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    StatusJson, StatusRateLimitWindow,
    testing::Values(
        WindowCase{"Plain", R"({"five_hour": {"used_percentage": 42.4, "resets_at": 1000}})",
                   ClaudeRateLimitWindow{42.4, 1000}},
        WindowCase{"IntegerPercentage", R"({"five_hour": {"used_percentage": 7, "resets_at": 1}})",
                   ClaudeRateLimitWindow{7, 1}},
        WindowCase{"ClampedAbove", R"({"five_hour": {"used_percentage": 120, "resets_at": 1000}})",
                   ClaudeRateLimitWindow{100, 1000}},
        WindowCase{"ClampedBelow", R"({"five_hour": {"used_percentage": -3.5, "resets_at": 1000}})",
                   ClaudeRateLimitWindow{0, 1000}},
        WindowCase{"ResetAsFloat", R"({"five_hour": {"used_percentage": 1, "resets_at": 1.0}})",
                   std::nullopt},
        WindowCase{"NegativeReset", R"({"five_hour": {"used_percentage": 1, "resets_at": -5}})",
                   std::nullopt},
        WindowCase{"PercentageAsText", R"({"five_hour": {"used_percentage": "4", "resets_at": 5}})",
                   std::nullopt},
        WindowCase{"MissingReset", R"({"five_hour": {"used_percentage": 4}})", std::nullopt},
        WindowCase{"WindowNotObject", R"({"five_hour": [4, 5]})", std::nullopt},
        WindowCase{"RateLimitsNotObject", R"([1])", std::nullopt}),
    [](const auto& row) { return row.param.name; });

TEST(AccountIdentityFromJson, LowerCasesTheEmailAndKeepsTheOrganisationsCase) {
    auto identity = account_identity_from_json(json::parse(
        R"({"account": {"email": "  Ann.Lee@Example.COM "}, "organization": {"name": " Acme Ltd "}})"));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->email, "ann.lee@example.com");
    EXPECT_EQ(identity->organization, "Acme Ltd");

    auto first_wins = account_identity_from_json(json::parse(
        R"({"email": "a@x.io", "user": {"email": "b@x.io"}, "orgName": "", "organizationName": "Org"})"));
    ASSERT_TRUE(first_wins);
    EXPECT_EQ(first_wins->email, "a@x.io");
    EXPECT_EQ(first_wins->organization, "Org");

    // Non-ASCII letters keep their case: only A to Z are lowered.
    EXPECT_EQ(account_identity_from_json(json::parse(R"({"email": "ÄB@x.io"})"))->email, "Äb@x.io");
    EXPECT_EQ(account_identity_from_json(json::parse(R"({"orgName": "Org"})")), std::nullopt);
    EXPECT_EQ(account_identity_from_json(json::parse(R"({"email": null})")), std::nullopt);
}

struct FreshCase {
    std::string name;
    std::uint64_t observed_at;
    bool fresh;
};

void PrintTo(const FreshCase& row, std::ostream* out) {
    *out << row.name;
}

class Freshness : public testing::TestWithParam<FreshCase> {};

TEST_P(Freshness, AllowsFiveSecondsAheadAndOneHundredEightyBack) {
    const std::vector<QuotaWindow> windows{{.id = "five_hour", .role = "primary", .used_percent = 10}};
    EXPECT_EQ(fresh_quota_windows(windows, GetParam().observed_at, 1000, "claude_status_line").has_value(),
              GetParam().fresh);
}

INSTANTIATE_TEST_SUITE_P(
    Times, Freshness,
    testing::Values(FreshCase{"FiveSecondsAhead", 1005, true}, FreshCase{"SixSecondsAhead", 1006, false},
                    FreshCase{"Now", 1000, true}, FreshCase{"OneHundredEightyBack", 820, true},
                    FreshCase{"OneHundredEightyOneBack", 819, false}, FreshCase{"Zero", 0, false}),
    [](const auto& row) { return row.param.name; });

TEST(Freshness, SaturatesNearTheEndOfTime) {
    const std::vector<QuotaWindow> windows{{.id = "w", .role = "r", .used_percent = 1}};
    const auto last = std::numeric_limits<std::uint64_t>::max();
    EXPECT_TRUE(fresh_quota_windows(windows, last, last - 2, "x"));
}

TEST(StatusCaptureQuotaWindows, BuildsBothWindowsFromAFreshCapture) {
    ClaudeStatusCache cache{.captured_at = 1000, .quota_observed_at = 990};
    cache.rate_limits = {ClaudeRateLimitWindow{42.4, 2000}, ClaudeRateLimitWindow{7.6, 9000}};
    auto windows = status_capture_quota_windows(cache, 1000);
    ASSERT_TRUE(windows);
    EXPECT_EQ(windows->value, (std::vector<QuotaWindow>{{.id = "five_hour",
                                                         .role = "primary",
                                                         .used_percent = 42.4,
                                                         .remaining_percent = 100 - 42.4,
                                                         .resets_at = 2000,
                                                         .duration_minutes = 300},
                                                        {.id = "seven_day",
                                                         .role = "secondary",
                                                         .used_percent = 7.6,
                                                         .remaining_percent = 100 - 7.6,
                                                         .resets_at = 9000,
                                                         .duration_minutes = 10'080}}));
    EXPECT_EQ(windows->provenance,
              (usage::Provenance{.source = usage::ProvenanceSource::labelled("claude_status_line"),
                                 .scope = usage::Scope::Account,
                                 .quality = usage::Quality::Authoritative,
                                 .observed_at = 990}));
}

TEST(StatusCaptureQuotaWindows, DropsWindowsThatResetByNowAndUsesCapturedAtWithoutObservation) {
    ClaudeStatusCache cache{.captured_at = 1000};
    cache.rate_limits = {ClaudeRateLimitWindow{50, 1000}, ClaudeRateLimitWindow{5, 1001}};
    auto windows = status_capture_quota_windows(cache, 1000);
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->value.size(), 1u);
    EXPECT_EQ(windows->value[0].id, "seven_day");
    EXPECT_EQ(windows->provenance.observed_at, 1000u);

    cache.rate_limits = {ClaudeRateLimitWindow{50, 10}, ClaudeRateLimitWindow{5, 20}};
    EXPECT_FALSE(status_capture_quota_windows(cache, 1000));
}

TEST(UsableQuotaWindow, NeedsAPercentFromZeroToOneHundredAndAResetStillAhead) {
    EXPECT_TRUE(usable_quota_window({.id = "w", .role = "r", .used_percent = 100}, 5));
    EXPECT_TRUE(usable_quota_window({.id = "w", .role = "r", .used_percent = 0, .resets_at = 6}, 5));
    EXPECT_FALSE(usable_quota_window({.id = "w", .role = "r", .used_percent = 0, .resets_at = 5}, 5));
    EXPECT_FALSE(usable_quota_window({.id = "w", .role = "r"}, 5));
    EXPECT_FALSE(usable_quota_window({.id = "w", .role = "r", .used_percent = 100.5}, 5));
    EXPECT_FALSE(usable_quota_window(
        {.id = "w", .role = "r", .used_percent = std::numeric_limits<double>::quiet_NaN()}, 5));
}

}  // namespace
}  // namespace kestrelon::claude_code
