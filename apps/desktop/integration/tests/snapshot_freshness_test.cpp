/*
 * Tests the checks that decide whether a provider's quota and token usage data is recent enough
 * and comes from an accepted source. Small builders make JSON with stamps given as an age against
 * kSecond, and tables pair that JSON with a provider id and the expected answer. A parameterized
 * test per table passes the row on with kTime as the report time. The last test covers the helper
 * that reads a source name.
 */
#include "kestrelon/integration/snapshot_freshness.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace kestrelon::integration;
using nlohmann::json;

namespace {

constexpr std::uint64_t kSecond = 1'700'000'000;
// The report time is in nanoseconds, the JSON stamps in seconds. The last nanosecond of the second
// shows that the time is cut down and not rounded: rounding up would make the 180-second row 181
// seconds old and fail it.
constexpr std::uint64_t kTime = kSecond * 1'000'000'000ULL + 999'999'999ULL;  // still that second

// age counts back from kSecond: 180 gives observedAt 1699999820, and -5 gives 1700000005, five
// seconds ahead of the report. The cast keeps the subtraction signed.
json provenance(json source, std::int64_t age, std::string quality = "authoritative") {
    return {{"source", std::move(source)},
            {"scope", "account"},
            {"quality", std::move(quality)},
            {"observedAt", static_cast<std::int64_t>(kSecond) - age}};
}

json status_line(std::int64_t age) {
    return provenance({{"other", "claude_status_line"}}, age);
}

// Stamps the snapshot itself, apart from observedAt in the provenance; the codex quota rule looks
// at both.
json collected(std::int64_t age) {
    return {{"collectedAt", static_cast<std::int64_t>(kSecond) - age}};
}

struct QuotaCase {
    const char* name;
    std::string provider_id;
    json snapshot;
    json provenance;  // a discarded value stands for no provenance
    bool passes;

    // PrintToStringParamName builds the test names from this output, so the names must be unique
    // within the table and valid in a test name.
    friend void PrintTo(const QuotaCase& row, std::ostream* out) { *out << row.name; }
};

class QuotaProvenance : public testing::TestWithParam<QuotaCase> {};

TEST_P(QuotaProvenance, PassesAsTheRowSays) {
    const auto& row = GetParam();
    const json* given = row.provenance.is_discarded() ? nullptr : &row.provenance;
    EXPECT_EQ(assess_quota_provenance(row.provider_id, kTime, row.snapshot, given), row.passes);
}

const json kNone(json::value_t::discarded);
// The blocking warning stands second, so the check must look past the first entry.
const json kCachedWarning = {
    {"warnings", json::array({"Token refresh slow", "Claude quotas cached: query failed"})}};

// Rows sit close to the limits. claude_code accepts 180 seconds and refuses 181; codex accepts 90
// and refuses 91, for collectedAt and observedAt alike. Stamps 5 seconds ahead pass, and 6 fail
// for claude_code and kiro. kiro refuses 1699999990.5, just 9.5 seconds old, and 1.7E9, equal to
// kSecond, because both parse as floating point and the stamp must be an integer.
INSTANTIATE_TEST_SUITE_P(
    Rows, QuotaProvenance,
    testing::Values(
        QuotaCase{"ClaudeStatusLine180SecondsOld", "claude_code", json::object(), status_line(180), true},
        QuotaCase{"Claude181SecondsOld", "claude_code", json::object(), status_line(181), false},
        QuotaCase{"ClaudeFiveSecondsAhead", "claude_code", json::object(), status_line(-5), true},
        QuotaCase{"ClaudeSixSecondsAhead", "claude_code", json::object(), status_line(-6), false},
        QuotaCase{"ClaudeCliUsageAsPlainText", "claude_code", json::object(),
                  provenance("claude_cli_usage", 10), true},
        QuotaCase{"ClaudeDerivedQuality", "claude_code", json::object(),
                  provenance({{"other", "claude_status_line"}}, 10, "derived"), false},
        QuotaCase{"ClaudeOtherSource", "claude_code", json::object(), provenance("local_sessions", 10),
                  false},
        QuotaCase{"ClaudeCachedWarningBlocks", "claude_code", kCachedWarning, status_line(1), false},
        QuotaCase{"ClaudeLowerCaseWarningDoesNotBlock", "claude_code",
                  json{{"warnings", json::array({"claude quotas cached: query failed"})}}, status_line(1),
                  true},
        QuotaCase{"ClaudeWarningsOfAnotherKind", "claude_code", json{{"warnings", "Claude quotas cached: x"}},
                  status_line(1), true},
        QuotaCase{"ClaudeNoProvenance", "claude_code", json::object(), kNone, false},
        QuotaCase{"CodexBothNinetySecondsOld", "codex", collected(90), provenance("app_server", 90), true},
        QuotaCase{"CodexCollected91SecondsAgo", "codex", collected(91), provenance("app_server", 90), false},
        QuotaCase{"CodexObserved91SecondsAgo", "codex", collected(0), provenance("app_server", 91), false},
        // Codex is held to the same bound on stamps ahead of the report as the other agents.
        QuotaCase{"CodexFiveSecondsAhead", "codex", collected(-5), provenance("app_server", -5), true},
        QuotaCase{"CodexAnHourAhead", "codex", collected(0), provenance("app_server", -3600), false},
        QuotaCase{"CodexCollectedAtAsText", "codex", json{{"collectedAt", "1700000000"}},
                  provenance("app_server", 0), false},
        QuotaCase{"CodexOtherSource", "codex", collected(0), provenance("provider_api", 0), false},
        QuotaCase{"CodexProvenanceOfAnotherKind", "codex", collected(0), json("app_server"), false},
        QuotaCase{"KiroProviderApi", "kiro", json::object(), provenance("provider_api", 90), true},
        QuotaCase{"KiroObservedWithAFraction", "kiro", json::object(),
                  json{{"source", "provider_api"}, {"observedAt", 1699999990.5}}, false},
        QuotaCase{"KiroObservedWithAnExponent", "kiro", json::object(),
                  json::parse(R"({"source":"provider_api",
                  "observedAt":1.7E9})"),
                  false},
        QuotaCase{"KiroSixSecondsAhead", "kiro", json::object(), provenance("provider_api", -6), false},
        QuotaCase{"WorkBuddyWithoutProvenance", "workbuddy", json::object(), kNone, true},
        QuotaCase{"QwenWorkWithoutProvenance", "qwenwork-cn", json::object(), kNone, true},
        QuotaCase{"ProviderIdIsComparedExactly", "Codex", json::object(), kNone, true}),
    testing::PrintToStringParamName());

// Builds a snapshot that is fresh for codex and qwenwork-cn, then applies the row's changes, so a
// refusal comes from those changes alone.
json token_snapshot(std::string provider_id, json changes = json::object()) {
    json snapshot = {
        {"providerId", provider_id},
        {"collectedAt", kSecond - 10},
        {"account", {{"value", {{"accountId", "a"}, {"userId", "u"}}}}},
        {"tokenUsage",
         {{"value", {{"history", {{"kind", "account_buckets"}}}}},
          {"provenance", provenance("app_server", 10)}}},
        {"tokenUsageStatus", {{"available", true}}},
    };
    // qwenwork-cn accepts this source and refuses app_server. Setting it before the patch lets a
    // row still override it.
    if (provider_id == "qwenwork-cn")
        snapshot["tokenUsage"]["provenance"]["source"] = "local_sessions";
    // Nested objects merge key by key, and null deletes a key. Patching scope to device inside the
    // provenance therefore leaves source, quality and observedAt as they were.
    snapshot.merge_patch(changes);
    return snapshot;
}

struct TokenCase {
    const char* name;
    std::string provider_id;
    json snapshot;
    bool fresh;

    friend void PrintTo(const TokenCase& row, std::ostream* out) { *out << row.name; }
};

class TokenUsageFreshness : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenUsageFreshness, HoldsAsTheRowSays) {
    const auto& row = GetParam();
    EXPECT_EQ(token_usage_is_fresh(row.provider_id, kTime, row.snapshot), row.fresh);
}

// Used as a patch, the nulls remove history and quality, and source changes from a string to the
// object form. scope and observedAt stay.
const json kProfileApi = {{"tokenUsage",
                           {{"value", {{"history", nullptr}}},
                            {"provenance", {{"source", {{"other", "profile_api"}}}, {"quality", nullptr}}}}}};

// available must be the boolean true, so 1 is refused. Empty ids still count, but a userId of 7
// does not, as it is no string. The qwenwork-cn snapshot passes with account_buckets as its
// history kind. kiro passes with an empty object and workbuddy with null, since no rule looks at
// their snapshots.
INSTANTIATE_TEST_SUITE_P(
    Rows, TokenUsageFreshness,
    testing::Values(
        TokenCase{"CodexAppServerAccountBuckets", "codex", token_snapshot("codex"), true},
        TokenCase{"CodexProfileApiWithoutHistoryOrQuality", "codex", token_snapshot("codex", kProfileApi),
                  true},
        TokenCase{"CodexAppServerLocalSessionsHistory", "codex",
                  token_snapshot("codex",
                                 {{"tokenUsage", {{"value", {{"history", {{"kind", "local_sessions"}}}}}}}}),
                  false},
        TokenCase{"CodexDerivedQuality", "codex",
                  token_snapshot("codex", {{"tokenUsage", {{"provenance", {{"quality", "derived"}}}}}}),
                  false},
        TokenCase{"CodexDeviceScope", "codex",
                  token_snapshot("codex", {{"tokenUsage", {{"provenance", {{"scope", "device"}}}}}}), false},
        TokenCase{"CodexNotAvailable", "codex",
                  token_snapshot("codex", {{"tokenUsageStatus", {{"available", 1}}}}), false},
        TokenCase{"CodexEmptyIdsCount", "codex",
                  token_snapshot("codex", {{"account", {{"value", {{"accountId", ""}, {"userId", ""}}}}}}),
                  true},
        TokenCase{"CodexUserIdOfAnotherKind", "codex",
                  token_snapshot("codex", {{"account", {{"value", {{"userId", 7}}}}}}), false},
        TokenCase{"CodexCollected91SecondsAgo", "codex", token_snapshot("codex", collected(91)), false},
        TokenCase{"CodexCollectedSixSecondsAhead", "codex", token_snapshot("codex", collected(-6)), false},
        TokenCase{"QwenWorkLocalSessions", "qwenwork-cn", token_snapshot("qwenwork-cn"), true},
        TokenCase{"QwenWorkNotAvailable", "qwenwork-cn",
                  token_snapshot("qwenwork-cn", {{"tokenUsageStatus", {{"available", false}}}}), false},
        TokenCase{
            "QwenWorkOtherSource", "qwenwork-cn",
            token_snapshot("qwenwork-cn", {{"tokenUsage", {{"provenance", {{"source", "app_server"}}}}}}),
            false},
        TokenCase{"QwenWorkObservedSixSecondsAhead", "qwenwork-cn",
                  token_snapshot("qwenwork-cn",
                                 {{"tokenUsage", {{"provenance", provenance("local_sessions", -6)}}}}),
                  false},
        TokenCase{"KiroHasNoRule", "kiro", json::object(), true},
        TokenCase{"WorkBuddyHasNoRule", "workbuddy", json(nullptr), true}),
    testing::PrintToStringParamName());

TEST(ProvenanceSourceText, ReadsBothFormsAndNothingElse) {
    const json plain = "app_server";
    const json other = {{"other", "profile_api"}};
    EXPECT_EQ(provenance_source_text(&plain), "app_server");
    EXPECT_EQ(provenance_source_text(&other), "profile_api");
    // An object with the right key still needs a string under it, and an array is not unwrapped.
    // The dump tells which value failed, since the loop reports one line for them all.
    for (const json& refused :
         {json(nullptr), json(3), json::object(), json{{"other", 3}}, json::array({"x"})})
        EXPECT_FALSE(provenance_source_text(&refused)) << refused.dump();
    // An absent source, passed as a null pointer, gives the same empty answer as one of the wrong
    // type.
    EXPECT_FALSE(provenance_source_text(nullptr));
}

}  // namespace
