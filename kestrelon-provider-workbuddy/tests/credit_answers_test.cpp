#include <gtest/gtest.h>

#include <ostream>

#include "kestrelon/workbuddy/credit_request.hpp"

namespace kestrelon::workbuddy {
namespace {

using nlohmann::json;
using usage::CreditPool;

constexpr const char* kFree = "TCACA_code_001_PqouKr6QWV";
constexpr const char* kStandard = "TCACA_code_002_AkiJS3ZHF5";

struct AccountClassCase {
    const char* name;
    WorkBuddyAccountFields fields;
    bool enterprise;
    friend void PrintTo(const AccountClassCase& row, std::ostream* out) { *out << row.name; }
};

class AccountClass : public testing::TestWithParam<AccountClassCase> {};

TEST_P(AccountClass, DecidesTheEnterpriseRequest) {
    EXPECT_EQ(is_enterprise_account(GetParam().fields), GetParam().enterprise);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AccountClass,
    testing::Values(AccountClassCase{"EnterpriseId", {.enterprise_id = "e"}, true},
                    AccountClassCase{"TypeInAnyCase", {.type = "EnterPrise"}, true},
                    AccountClassCase{"UltimateEdition", {.edition_type = "ultimate"}, true},
                    AccountClassCase{"ExclusiveEdition", {.edition_type = "exclusive"}, true},
                    AccountClassCase{"UltimateInCapitalsIsPersonal", {.edition_type = "ULTIMATE"}, false},
                    AccountClassCase{"PersonalType", {.type = "personal", .edition_type = "pro"}, false},
                    AccountClassCase{"NoFields", {}, false}),
    [](const auto& row) { return std::string(row.param.name); });

struct EnterpriseCase {
    const char* name;
    const char* answer;
    std::optional<double> balance;
    bool available;
    bool unlimited;
    friend void PrintTo(const EnterpriseCase& row, std::ostream* out) { *out << row.name; }
};

class EnterpriseAnswer : public testing::TestWithParam<EnterpriseCase> {};

TEST_P(EnterpriseAnswer, GivesBalanceAndAvailability) {
    auto credits = read_enterprise_answer(billing_data_object(json::parse(GetParam().answer)));
    ASSERT_TRUE(credits) << credits.error().text;
    EXPECT_EQ(credits->credits.balance, GetParam().balance);
    EXPECT_EQ(credits->credits.available, GetParam().available);
    EXPECT_EQ(credits->credits.unlimited, GetParam().unlimited);
    EXPECT_TRUE(credits->credits.pools.empty());
    EXPECT_EQ(credits->plan_name, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EnterpriseAnswer,
    testing::Values(EnterpriseCase{"LimitAsTextMinusUsed", R"({"data": {"limitNum": "500", "usedNum": 120}})",
                                   380, true, false},
                    EnterpriseCase{"Unlimited", R"({"data": {"data": {"limitNum": -1, "credit": 9}}})",
                                   std::nullopt, true, true},
                    EnterpriseCase{"OverspentIsZero", R"({"limitNum": 100, "credit": 150})", 0, false, false},
                    EnterpriseCase{"CreditBeforeUsedNum",
                                   R"({"data": {"limit_num": 10, "credit": 4, "usedNum": 1}})", 6, true,
                                   false},
                    EnterpriseCase{"WrongTypedLimitPassesOn",
                                   R"({"data": {"limitNum": true, "limit_num": 3}})", 3, true, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(EnterpriseAnswer, WithoutALimitIsInvalidData) {
    for (const char* answer :
         {R"({"data": {"usedNum": 1}})", R"({"data": [1]})", R"({"data": {"limitNum": "x"}})"}) {
        auto credits = read_enterprise_answer(billing_data_object(json::parse(answer)));
        ASSERT_FALSE(credits) << answer;
        EXPECT_EQ(credits.error(),
                  (usage::ProviderError{usage::ProviderErrorKind::InvalidData,
                                        "WorkBuddy enterprise response did not contain limitNum"}));
    }
}

struct PersonalCase {
    const char* name;
    json data;
    std::optional<double> balance;
    bool available;
    bool unlimited;
    std::vector<CreditPool> pools;
    std::optional<std::string> plan;
    std::optional<std::string> subscription_code;
    friend void PrintTo(const PersonalCase& row, std::ostream* out) { *out << row.name; }
};

json package(const char* code, json total, json remain) {
    json entry = json::object();
    if (code != nullptr)
        entry["PackageCode"] = code;
    if (!total.is_null())
        entry["CycleTotalCapacity"] = total;
    if (!remain.is_null())
        entry["CycleRemainCapacity"] = remain;
    return entry;
}

class PersonalAnswer : public testing::TestWithParam<PersonalCase> {};

TEST_P(PersonalAnswer, SplitsThePackagesIntoPools) {
    auto credits = read_personal_answer(GetParam().data);
    ASSERT_TRUE(credits) << credits.error().text;
    EXPECT_EQ(credits->credits.balance, GetParam().balance);
    EXPECT_EQ(credits->credits.available, GetParam().available);
    EXPECT_EQ(credits->credits.unlimited, GetParam().unlimited);
    EXPECT_EQ(credits->credits.pools, GetParam().pools);
    EXPECT_EQ(credits->plan_name, GetParam().plan);
    EXPECT_EQ(credits->subscription_package_code, GetParam().subscription_code);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PersonalAnswer,
    testing::Values(
        PersonalCase{
            "DeclaredCodeGivesPlanAndSubscriptionPool",
            {{"SubscriptionPackageCode", kFree},
             {"Packages", {package(kFree, 100, 40), package("TCACA_code_007_nzdH5h4Nl0", "50", "10")}}},
            50,
            true,
            false,
            {{.kind = "subscription", .balance = 40, .total = 100},
             {.kind = "additional", .balance = 10, .total = 50}},
            "Free",
            kFree},
        PersonalCase{
            "FirstSubscriptionCodeInTheListGivesNoPlan",
            {{"packages",
              {package("X1", 5, 5), package("X2", 5, 5), package("TCACA_code_027_0FCGVA6vSa", 20, 20)}}},
            30,
            true,
            false,
            {{.kind = "subscription", .balance = 20, .total = 20},
             {.kind = "additional", .balance = 10, .total = 10}},
            std::nullopt,
            "TCACA_code_027_0FCGVA6vSa"},
        PersonalCase{
            "UnlimitedPackageDropsTheBalanceButKeepsPools",
            {{"SubscriptionPackageCode", kStandard},
             {"Packages", {package(kStandard, 100, 60), package("TCACA_code_008_cfWoLwvjU4", -1, 0)}}},
            std::nullopt,
            true,
            true,
            {{.kind = "subscription", .balance = 60, .total = 100}},
            "Standard",
            kStandard},
        PersonalCase{"RemainderWithoutTotalCountsButJoinsNoPool",
                     {{"Packages", json::array({package(nullptr, nullptr, 30)})}},
                     30,
                     true,
                     false,
                     {},
                     std::nullopt,
                     std::nullopt},
        PersonalCase{"NoCodeAnywhereJoinsTheSubscriptionPool",
                     {{"Packages", json::array({package(nullptr, 10, 0)})}},
                     0,
                     false,
                     false,
                     {{.kind = "subscription", .balance = 0, .total = 10}},
                     std::nullopt,
                     std::nullopt},
        PersonalCase{"WrongTypedMemberPassesToTheSecondName",
                     json::parse(R"({"Packages": [{"CycleTotalCapacity": "n/a", "cycleTotalCapacity": 8,
                                                   "cycleRemainCapacity": 3}]})"),
                     3,
                     true,
                     false,
                     {{.kind = "subscription", .balance = 3, .total = 8}},
                     std::nullopt,
                     std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PersonalAnswer, FailsWithoutPackagesOrCapacity) {
    const usage::ProviderError no_packages{usage::ProviderErrorKind::InvalidData,
                                           "WorkBuddy response did not contain Packages"};
    const usage::ProviderError no_capacity{usage::ProviderErrorKind::InvalidData,
                                           "WorkBuddy packages did not contain credit capacity"};
    EXPECT_EQ(read_personal_answer(json::parse(R"({"Packages": {}})")).error(), no_packages);
    EXPECT_EQ(read_personal_answer(json::parse(R"([])")).error(), no_packages);
    EXPECT_EQ(read_personal_answer(json::parse(R"({"Packages": []})")).error(), no_capacity);
    EXPECT_EQ(read_personal_answer(json::parse(R"({"Packages": [{"PackageCode": "x"}, 3]})")).error(),
              no_capacity);
}

}  // namespace
}  // namespace kestrelon::workbuddy
