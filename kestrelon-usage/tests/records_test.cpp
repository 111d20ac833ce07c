/*
 * Fixes the JSON text of the snapshot records and the parsing of daily token buckets. Most tests
 * build a record, convert it through nlohmann::json and compare the exact dump, so key names, key
 * order, omitted members and number formats are all covered. The last test goes the other way and
 * filters a JSON array into buckets. The recurring distinction is between a member that is absent,
 * which is left out, and one that is present but empty or not finite, which is written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kestrelon/usage/records.hpp"

using namespace kestrelon::usage;
using nlohmann::json;

namespace {

// Only the time varies between uses, so the distinct values 90, 91 and 92 reveal a provenance
// attached to the wrong member.
Provenance app_server_at(std::uint64_t when) {
    return {ProvenanceSource::named(SourceKind::AppServer), Scope::Account, Quality::Authoritative, when};
}

TEST(ProviderSnapshotJson, MinimalSnapshotHasOnlyItsFourFixedMembers) {
    ProviderSnapshot snapshot{
        .provider_id = "codex", .instance_id = "default", .display_name = "Codex", .collected_at = 100};
    EXPECT_EQ(json(snapshot).dump(),
              R"({"collectedAt":100,"displayName":"Codex","instanceId":"default","providerId":"codex"})");
}

TEST(ProviderSnapshotJson, FullSnapshotComesOutSortedByKeyBytes) {
    ProviderSnapshot snapshot{
        .provider_id = "codex", .instance_id = "default", .display_name = "Codex", .collected_at = 100};
    snapshot.account =
        ObservedValue<ProviderAccount>{{.email = "a@b.c", .plan_type = "plus"}, app_server_at(90)};
    // An observed empty list is not the same as no observation: this comes out as "value":[] with
    // its provenance, whereas an unset quotas member has no key at all.
    snapshot.quotas = ObservedValue<std::vector<QuotaWindow>>{{}, app_server_at(91)};
    // A default TokenUsage still writes both members, an empty daily list and a history of kind
    // unavailable.
    snapshot.token_usage = ObservedValue<TokenUsage>{{}, app_server_at(92)};
    snapshot.token_usage_status = TokenUsageStatus{true, 93};
    snapshot.warnings = {"stale"};

    EXPECT_EQ(json(snapshot).dump(),
              R"({"account":{"provenance":{"observedAt":90,"quality":"authoritative","scope":"account",)"
              R"("source":"app_server"},"value":{"email":"a@b.c","planType":"plus"}},"collectedAt":100,)"
              R"("displayName":"Codex","instanceId":"default","providerId":"codex",)"
              R"("quotas":{"provenance":{"observedAt":91,"quality":"authoritative","scope":"account",)"
              R"("source":"app_server"},"value":[]},)"
              R"("tokenUsage":{"provenance":{"observedAt":92,"quality":"authoritative","scope":"account",)"
              R"("source":"app_server"},"value":{"daily":[],"history":{"kind":"unavailable"}}},)"
              R"("tokenUsageStatus":{"available":true,"lastSuccessAt":93},"warnings":["stale"]})");
}

TEST(QuotaWindowJson, WritesNonFiniteSharesAsNullAndLeavesAbsentOnesOut) {
    // used_percent is set but is NaN, which JSON cannot express, so its key stays with null.
    // Members that were never set lose their key.
    QuotaWindow window{.id = "five_hour",
                       .role = "primary",
                       .display_title = "5h",
                       .used_percent = std::nan(""),
                       .resets_at = 5,
                       .duration_minutes = 300};
    EXPECT_EQ(json(window).dump(),
              R"({"displayTitle":"5h","durationMinutes":300,"id":"five_hour","resetsAt":5,"role":"primary",)"
              R"("usedPercent":null})");
}

TEST(CreditBalanceJson, LeavesEmptyListsOutAndWritesAnInfinitePoolBalanceAsNull) {
    // Neither pools nor resetCredits appears, because here an empty list counts as absent, in
    // contrast to the quotas of a snapshot.
    EXPECT_EQ(json(CreditBalance{.balance = 3.5}).dump(), R"({"balance":3.5})");

    CreditBalance balance;
    // The total is given as the integer 10 but held as floating point, hence 10.0 in the output.
    balance.pools.push_back(
        {.kind = "gift", .balance = std::numeric_limits<double>::infinity(), .total = 10});
    balance.reset_credits.push_back({.title = "Reset", .never_expires = true});
    EXPECT_EQ(json(balance).dump(), R"({"pools":[{"balance":null,"kind":"gift","total":10.0}],)"
                                    R"("resetCredits":[{"neverExpires":true,"title":"Reset"}]})");
}

// The kind member tells a reader which other members to expect. Keys inside a history use
// underscores, as in earliest_date, unlike the camel case of the surrounding records.
TEST(TokenHistoryJson, WritesEachKindWithItsOwnMembers) {
    EXPECT_EQ(json(TokenHistory{UnavailableHistory{}}).dump(), R"({"kind":"unavailable"})");
    EXPECT_EQ(json(TokenHistory{LocalSessionsHistory{}}).dump(), R"({"kind":"local_sessions"})");
    EXPECT_EQ(json(TokenHistory{LocalSessionsHistory{"2026-01-01", 30}}).dump(),
              R"({"earliest_date":"2026-01-01","kind":"local_sessions","retention_days":30})");
    EXPECT_EQ(json(TokenHistory{AccountBucketsHistory{"2026-02-01"}}).dump(),
              R"({"earliest_date":"2026-02-01","kind":"account_buckets"})");
    // Zero is a real start time and is written; it does not stand for a missing one.
    EXPECT_EQ(json(TokenHistory{CollectedFromHistory{0}}).dump(),
              R"({"kind":"collected_from","started_at":0})");
}

TEST(ProvenanceJson, WritesAnOpenLabelAsAnObject) {
    // A named source is written as a plain string such as "app_server"; a labelled one is wrapped
    // in an object under "other", so the two forms cannot be confused.
    Provenance provenance{ProvenanceSource::labelled("claude_status_line"), Scope::Session,
                          Quality::Estimated, 1};
    EXPECT_EQ(
        json(provenance).dump(),
        R"({"observedAt":1,"quality":"estimated","scope":"session","source":{"other":"claude_status_line"}})");
}

TEST(SnapshotErrorJson, WritesAllMembersSorted) {
    SnapshotError error{"kiro", "default", "provider_unavailable", true, "provider is unavailable: x"};
    EXPECT_EQ(
        json(error).dump(),
        R"({"code":"provider_unavailable","instanceId":"default","message":"provider is unavailable: x",)"
        R"("providerId":"kiro","retryable":true})");
}

// An entry qualifies when startDate is a string and tokens is a non-negative integer. Thus -1,
// 12.0 and "9" are dropped, as are entries that are not objects, without failing the rest. The
// date text itself is not validated, extra members are ignored, and a repeated date stays as a
// separate bucket instead of being merged.
TEST(ParseDailyBuckets, KeepsOnlyQualifyingDaysInOrder) {
    auto entries = json::parse(R"([
        {"startDate": "2026-12-01", "tokens": 10, "extra": true},
        {"startDate": "2026-12-02", "tokens": -1},
        {"tokens": 5},
        7,
        {"startDate": "2026-12-03", "tokens": 12.0},
        {"startDate": "2026-12-04", "tokens": "9"},
        {"startDate": 20261205, "tokens": 9},
        {"startDate": "not a date", "tokens": 18446744073709551615},
        {"startDate": "2026-12-01", "tokens": 0}
    ])");
    // The middle count is the largest 64-bit unsigned value, which would be lost if tokens passed
    // through a signed integer or a double.
    EXPECT_EQ(parse_daily_buckets(entries),
              (std::vector<DailyTokenBucket>{
                  {"2026-12-01", 10}, {"not a date", 18446744073709551615ull}, {"2026-12-01", 0}}));
    EXPECT_TRUE(parse_daily_buckets(json::array({1, "x"})).empty());
}

}  // namespace
