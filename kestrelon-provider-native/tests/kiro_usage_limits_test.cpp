/*
 * Checks how a Kiro usage reply, given as JSON, becomes a snapshot with an account, a credit
 * balance, a reset time and warnings. The builder functions make a reply with one plain entry; the
 * tests alter part of it and pass it to parse_kiro_usage_limits with a fixed time. Account and
 * balance are judged apart: a reply whose credits cannot be summed up still succeeds and keeps its
 * account, while a missing identity or usage list fails the whole parse.
 */
#include "kestrelon/native/kiro_usage_limits.hpp"

#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace kestrelon::native {
namespace {

using nlohmann::json;

// The parser takes the time as an argument, so this value comes back as observedAt, planObservedAt
// and collectedAt in the exact text compared below.
constexpr std::uint64_t kNow = 1'765'000'000;

// Callers that pass {} get a list holding one null. They replace usageBreakdownList straight
// afterwards, so that null never reaches the parser.
json reply_with_entry(json entry) {
    return {{"userInfo", {{"userId", "user-1"}, {"email", "dev@example.com"}}},
            {"subscriptionInfo", {{"subscriptionTitle", "KIRO PRO"}}},
            {"usageBreakdownList", json::array({std::move(entry)})}};
}

// The explicit null is part of what makes an entry plain: leaving freeTrialInfo out instead
// already costs the balance, as the NoFreeTrialMember row shows.
json plain_entry(json used, json limit) {
    return {{"resourceType", "CREDIT"}, {"currentUsage", std::move(used)}, {"usageLimit", std::move(limit)},
            {"bonuses", json::array()}, {"overageCredits", json::array()}, {"freeTrialInfo", nullptr}};
}

// The balance is limit minus use, 50 - 12.5 = 37.5. nlohmann::json sorts object keys by default,
// so the dump has a stable order and can be compared as text. The integer 50 comes back as 50.0,
// and a reset time that was not given is left out rather than written as null.
TEST(KiroUsageLimits, APlainEntryGivesAccountAndBalance) {
    auto snapshot = parse_kiro_usage_limits(kNow, reply_with_entry(plain_entry(12.5, 50)));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(
        json(*snapshot).dump(),
        R"({"account":{"provenance":{"observedAt":1765000000,"quality":"authoritative","scope":"account",)"
        R"("source":"provider_api"},"value":{"accountId":"user-1","accountType":"Kiro","email":"dev@example.com",)"
        R"("planObservedAt":1765000000,"planSource":"usage_api","planStatus":"current","planType":"KIRO PRO",)"
        R"("userId":"user-1"}},"collectedAt":1765000000,"credits":{"provenance":{"observedAt":1765000000,)"
        R"("quality":"derived","scope":"account","source":"provider_api"},"value":{"available":true,)"
        R"("balance":37.5,"periodLimit":50.0,"periodUsed":12.5}},"displayName":"Kiro","instanceId":"default",)"
        R"("providerId":"kiro"})");
}

// Balance and warning are separate expectations: having no balance does not imply a warning, as
// UsedMissing expects neither.
struct EntryRow {
    std::string name;
    json reply;
    std::optional<double> balance;
    std::optional<std::string> warning;

    friend void PrintTo(const EntryRow& row, std::ostream* out) { *out << row.name; }
};

json without(json value, const std::string& key) {
    value.erase(key);
    return value;
}

json with(json value, const std::string& key, json member) {
    value[key] = std::move(member);
    return value;
}

// Expected when the number of CREDIT entries is not exactly one. The type is matched with its
// case, so "credit" counts as no entry.
const std::string kCannotCombine = "Kiro credit scopes cannot be combined reliably";
// Expected when there is one CREDIT entry but something beside it may change what the credits
// cover; even an empty top-level limits list is enough.
const std::string kExtras = "Kiro extra/scoped credits present or unknown; full balance is unavailable";

class KiroCreditEntries : public ::testing::TestWithParam<EntryRow> {};

TEST_P(KiroCreditEntries, GiveABalanceOnlyForOnePlainEntry) {
    auto snapshot = parse_kiro_usage_limits(kNow, GetParam().reply);
    ASSERT_TRUE(snapshot) << snapshot.error().text;
    ASSERT_TRUE(snapshot->account);
    // A missing credits section and one without a balance both end as nothing here, so the rows do
    // not tell them apart.
    std::optional<double> balance;
    if (snapshot->credits)
        balance = snapshot->credits->value.balance;
    EXPECT_EQ(balance, GetParam().balance);
    if (GetParam().warning)
        EXPECT_EQ(snapshot->warnings, std::vector<std::string>{*GetParam().warning});
    else
        EXPECT_TRUE(snapshot->warnings.empty());
}

// In OverspentIsZero, 1000 - 1200 would be -200; the balance stops at 0 and no warning is given.
INSTANTIATE_TEST_SUITE_P(
    Rows, KiroCreditEntries,
    ::testing::Values(
        EntryRow{"OverspentIsZero", reply_with_entry(plain_entry(1200, 1000)), 0.0, std::nullopt},
        EntryRow{"NoEntries", with(reply_with_entry({}), "usageBreakdownList", json::array()), std::nullopt,
                 kCannotCombine},
        EntryRow{"TwoCreditEntries",
                 with(reply_with_entry({}), "usageBreakdownList",
                      json::array({plain_entry(1, 2), plain_entry(1, 2)})),
                 std::nullopt, kCannotCombine},
        EntryRow{"LowerCaseCreditIsNoEntry",
                 reply_with_entry(with(plain_entry(1, 2), "resourceType", "credit")), std::nullopt,
                 kCannotCombine},
        EntryRow{"OneBonus",
                 reply_with_entry(with(plain_entry(1, 2), "bonuses", json::array({{{"amount", 5}}}))),
                 std::nullopt, kExtras},
        EntryRow{"NoFreeTrialMember", reply_with_entry(without(plain_entry(1, 2), "freeTrialInfo")),
                 std::nullopt, kExtras},
        EntryRow{"DimensionType", reply_with_entry(with(plain_entry(1, 2), "dimensionType", "MODEL")),
                 std::nullopt, kExtras},
        EntryRow{"TopLevelLimits", with(reply_with_entry(plain_entry(1, 2)), "limits", json::array()),
                 std::nullopt, kExtras},
        EntryRow{"UsedMissing", reply_with_entry(without(plain_entry(1, 2), "currentUsage")), std::nullopt,
                 std::nullopt}),
    [](const auto& row) { return row.param.name; });

TEST(KiroUsageLimits, FailsWithoutIdentityOrUsageList) {
    auto no_identity =
        parse_kiro_usage_limits(kNow, without(reply_with_entry(plain_entry(1, 2)), "userInfo"));
    ASSERT_FALSE(no_identity);
    EXPECT_EQ(no_identity.error(), (usage::ProviderError{usage::ProviderErrorKind::InvalidData,
                                                         "Kiro account identity is missing"}));
    // The list is present here but is a string, and a member of the wrong type is reported as
    // missing.
    auto no_list = parse_kiro_usage_limits(kNow, with(reply_with_entry({}), "usageBreakdownList", "none"));
    ASSERT_FALSE(no_list);
    EXPECT_EQ(no_list.error().text, "Kiro usage breakdown is missing");
}

TEST(KiroUsageLimits, EmailOnlyAndNoSubscriptionLeaveThoseMembersOut) {
    auto reply = without(reply_with_entry(plain_entry(1, 2)), "subscriptionInfo");
    // Replaces the whole object, so userId goes too. The spaces around the address check that it
    // is trimmed.
    reply["userInfo"] = {{"email", " dev@example.com "}};
    auto snapshot = parse_kiro_usage_limits(kNow, reply);
    ASSERT_TRUE(snapshot);
    const auto& account = snapshot->account->value;
    EXPECT_EQ(account.email, "dev@example.com");
    EXPECT_EQ(account.account_id, std::nullopt);
    EXPECT_EQ(account.user_id, std::nullopt);
    EXPECT_EQ(account.plan_type, std::nullopt);
    EXPECT_EQ(account.plan_source, "usage_api");
}

// The name with WithPrecision added is looked up first. If that member is not null it decides
// alone: the text "3.5" gives nothing and does not fall back to the 3 beside it.
TEST(NumberWithPrecision, PrefersTheNonNullPreciseMemberWhateverItHolds) {
    EXPECT_EQ(
        number_with_precision({{"currentUsageWithPrecision", "3.5"}, {"currentUsage", 3}}, "currentUsage"),
        std::nullopt);
    EXPECT_EQ(
        number_with_precision({{"currentUsageWithPrecision", nullptr}, {"currentUsage", 3}}, "currentUsage"),
        3.0);
    EXPECT_EQ(number_with_precision({{"currentUsage", -1}}, "currentUsage"), std::nullopt);
    // Negative zero passes where -1 is refused. The comparison cannot show the sign of the result,
    // as -0.0 == 0.0.
    EXPECT_EQ(number_with_precision({{"currentUsage", -0.0}}, "currentUsage"), 0.0);
}

// A null reset means that the test leaves the member out, so a row cannot express an explicit null
// in the reply.
struct ResetRow {
    std::string name;
    json entry_reset;
    json top_reset;
    std::optional<std::uint64_t> reset;

    friend void PrintTo(const ResetRow& row, std::ostream* out) { *out << row.name; }
};

class KiroResetTime : public ::testing::TestWithParam<ResetRow> {};

TEST_P(KiroResetTime, ComesFromTheEntryElseTheTopLevel) {
    auto entry = plain_entry(1, 2);
    if (!GetParam().entry_reset.is_null())
        entry["nextDateReset"] = GetParam().entry_reset;
    auto reply = reply_with_entry(entry);
    if (!GetParam().top_reset.is_null())
        reply["nextDateReset"] = GetParam().top_reset;
    auto snapshot = parse_kiro_usage_limits(kNow, reply);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->credits->value.period_reset_time, GetParam().reset);
}

// Fractions are cut off, so 1767225600.9 gives 1767225600. The number 2^64 is one too large for 64
// bits, so it is parsed from text and becomes a double; it is still accepted and clamped to 2^64 -
// 1, while 1.9e19 gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Rows, KiroResetTime,
    ::testing::Values(ResetRow{"EntryWins", 1767225600, 1, 1767225600},
                      ResetRow{"EntryTextFallsBackToTop", "soon", 1767225600.9, 1767225600},
                      ResetRow{"NegativeIsNone", -5, nullptr, std::nullopt},
                      ResetRow{"TwoToThe64ClampsToTheLargestValue", json::parse("18446744073709551616"),
                               nullptr, std::numeric_limits<std::uint64_t>::max()},
                      ResetRow{"AboveTwoToThe64IsNone", 1.9e19, nullptr, std::nullopt}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace kestrelon::native
