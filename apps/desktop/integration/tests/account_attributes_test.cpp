#include "kestrelon/integration/account_attributes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

using namespace kestrelon::integration;
using nlohmann::json;

namespace {

struct TypeCase {
    const char* name;
    std::optional<std::string> type;
    std::string fallback;
    std::string shown;

    friend void PrintTo(const TypeCase& row, std::ostream* out) { *out << row.name; }
};

class DisplayAccountType : public testing::TestWithParam<TypeCase> {};

TEST_P(DisplayAccountType, ShowsTheTypeAsTheRowSays) {
    const auto& row = GetParam();
    EXPECT_EQ(display_account_type(row.type, row.fallback), row.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DisplayAccountType,
    testing::Values(
        TypeCase{"NoTypeGivesCodex", std::nullopt, "Codex", "Codex"},
        TypeCase{"NoTypeGivesTheFallback", std::nullopt, "Claude Code", "Claude Code"},
        TypeCase{"NoTypeGivesAnotherAgentsName", std::nullopt, "QwenWork", "QwenWork"},
        TypeCase{"LowerChatgpt", "chatgpt", "Codex", "ChatGPT"},
        TypeCase{"ChatgptAccount", "ChatGPT account", "Codex", "ChatGPT"},
        TypeCase{"ShoutedWithUnderscore", "CHATGPT_ACCOUNT", "Codex", "ChatGPT"},
        TypeCase{"ClaudeCodeWithUnderscore", "claude_code", "Codex", "Claude Code"},
        TypeCase{"ClaudeCodeAccount", "Claude Code Account", "Codex", "Claude Code"},
        TypeCase{"ClaudeWebService", "CLAUDE.AI", "Codex", "Claude.ai"},
        TypeCase{"ApiAccount", "api account", "Codex", "API"},
        TypeCase{"ShoutedCodex", "CODEX", "Kiro", "Codex"},
        TypeCase{"WordsCapitalised", "free_workspace", "Codex", "Free Workspace"},
        TypeCase{"RunsOfWhiteSpaceAreOneSeparator", "team  plan", "Codex", "Team Plan"},
        TypeCase{"LaterLettersKeepTheirCase", "eNTERPRISE", "Codex", "ENTERPRISE"},
        TypeCase{"SharpSGivesTwoCapitals",
                 "\xC3\x9F"
                 "ig team",
                 "Codex", "SSig Team"},
        TypeCase{"UnicodeWhiteSpaceSeparatesAndTrims",
                 "\xE3\x80\x80"
                 "pro\xC2\xA0"
                 "max\xE2\x80\x83",
                 "Codex", "Pro Max"},
        TypeCase{"AccountAloneStays", "account", "Codex", "Account"},
        TypeCase{"OnlyOneTrailingAccountGoes", "team account account", "Codex", "Team Account"},
        TypeCase{"AccountWithoutSpaceStays", "myaccount", "Codex", "Myaccount"},
        // A blank type says nothing about the account, so it is the provider's own name that shows.
        TypeCase{"BlankTypeGivesTheFallback", " _ ", "Kiro", "Kiro"},
        TypeCase{"BlankTypeAndBlankFallbackGiveCodex", "", "  ", "Codex"},
        TypeCase{"IllFormedBytesStay",
                 "\xFF"
                 "team",
                 "Codex",
                 "\xFF"
                 "team"}),
    testing::PrintToStringParamName());

TEST(CapitalizeFirst, MapsOnlyTheFirstCharacter) {
    EXPECT_EQ(capitalize_first("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
    EXPECT_EQ(capitalize_first("\xEF\xAC\x81nance"), "FInance");
    EXPECT_EQ(capitalize_first("\xE4\xB8\xAD\xE6\x96\x87"), "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(capitalize_first(""), "");
}

constexpr std::uint64_t kSecond = 1'700'000'000;

json codex_account(json changes = json::object()) {
    json account = {{"accountId", "acct-1"},     {"userId", "user-1"},      {"planType", " Plus "},
                    {"planSource", "usage_api"}, {"planStatus", "current"}, {"planObservedAt", kSecond - 30}};
    account.merge_patch(changes);
    return account;
}

struct PlanCase {
    const char* name;
    std::string provider_id;
    json account;
    MetricAttributes plan;

    friend void PrintTo(const PlanCase& row, std::ostream* out) { *out << row.name; }
};

class PlanAttributes : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanAttributes, AppendsThePlanAsTheRowSays) {
    const auto& row = GetParam();
    MetricAttributes attributes = {{"provider", row.provider_id}};
    plan_attributes(attributes, row.account, row.provider_id, kSecond);
    MetricAttributes expected = {{"provider", row.provider_id}};
    expected.insert(expected.end(), row.plan.begin(), row.plan.end());
    EXPECT_EQ(attributes, expected);
}

MetricAttributes codex_plan(std::string source, std::string status, std::string plan) {
    return {{"subscription_plan_source", std::move(source)},
            {"subscription_plan_status", std::move(status)},
            {"subscription.plan", std::move(plan)}};
}

const MetricAttributes kUnavailable = codex_plan("unavailable", "unavailable", "unknown");

INSTANTIATE_TEST_SUITE_P(
    Rows, PlanAttributes,
    testing::Values(
        PlanCase{"FreshCurrentPlan", "codex", codex_account(), codex_plan("usage_api", "current", "plus")},
        PlanCase{"NinetyOneSecondsOldIsCached", "codex", codex_account({{"planObservedAt", kSecond - 91}}),
                 codex_plan("usage_api", "cached", "plus")},
        PlanCase{"NineHundredSecondsOldIsCached", "codex", codex_account({{"planObservedAt", kSecond - 900}}),
                 codex_plan("usage_api", "cached", "plus")},
        PlanCase{"NineHundredAndOneSecondsOldIsUnavailable", "codex",
                 codex_account({{"planObservedAt", kSecond - 901}}), kUnavailable},
        PlanCase{"AnHourAheadIsCurrent", "codex", codex_account({{"planObservedAt", kSecond + 3600}}),
                 codex_plan("usage_api", "current", "plus")},
        PlanCase{"CachedStatusStaysCached", "codex", codex_account({{"planStatus", "cached"}}),
                 codex_plan("usage_api", "cached", "plus")},
        PlanCase{"OtherSource", "codex", codex_account({{"planSource", "profile_api"}}), kUnavailable},
        PlanCase{"OtherStatus", "codex", codex_account({{"planStatus", "Current"}}), kUnavailable},
        PlanCase{"BlankAccountId", "codex", codex_account({{"accountId", "  "}}), kUnavailable},
        PlanCase{"MissingUserId", "codex", codex_account({{"userId", nullptr}}), kUnavailable},
        PlanCase{"ObservedWithAFraction", "codex", codex_account({{"planObservedAt", 1699999990.5}}),
                 kUnavailable},
        PlanCase{"ObservedAsText", "codex", codex_account({{"planObservedAt", "1699999990"}}), kUnavailable},
        PlanCase{"NegativeObservation", "codex", codex_account({{"planObservedAt", -1}}), kUnavailable},
        PlanCase{"NullPlanType", "codex", codex_account({{"planType", "NULL"}}), kUnavailable},
        PlanCase{"PlanTypeOfAnotherKind", "codex", codex_account({{"planType", 3}}), kUnavailable},
        PlanCase{"AccountOfAnotherKind", "codex", json::array(), kUnavailable},
        PlanCase{"NoAccount", "codex", json(), kUnavailable},
        PlanCase{"OtherProviderGetsThePlanAlone",
                 "kiro",
                 json{{"planType", "PRO"}},
                 {{"subscription.plan", "pro"}}},
        PlanCase{"OtherProviderWithoutPlan", "kiro", json::object(), {{"subscription.plan", "unknown"}}},
        PlanCase{"ProviderIdIsComparedExactly", "Codex", codex_account(), {{"subscription.plan", "plus"}}}),
    testing::PrintToStringParamName());

}  // namespace
