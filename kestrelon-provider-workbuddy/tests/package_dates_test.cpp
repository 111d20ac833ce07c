#include "kestrelon/workbuddy/package_dates.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace kestrelon::workbuddy {
namespace {

using nlohmann::json;

constexpr std::uint64_t kNow = 1'797'463'800;  // 2026-12-16 23:30:00 UTC
constexpr std::uint64_t kDay = 86'400;
constexpr const char* kCode = "TCACA_code_002_AkiJS3ZHF5";

WorkBuddyCredits credits_with_both_pools(std::optional<std::string> subscription_code) {
    WorkBuddyCredits credits;
    credits.subscription_package_code = std::move(subscription_code);
    credits.credits.pools = {{.kind = "subscription", .balance = 1, .total = 2},
                             {.kind = "additional", .balance = 1, .total = 2}};
    return credits;
}

json entry(const char* code, const char* member, json time) {
    json value = {{"PackageCode", code}};
    if (member != nullptr)
        value[member] = std::move(time);
    return value;
}

struct DatesCase {
    const char* name;
    std::optional<std::string> subscription_code;
    std::vector<json> entries;
    std::optional<std::uint64_t> resets_at;
    std::optional<std::uint64_t> expires_at;
    friend void PrintTo(const DatesCase& row, std::ostream* out) { *out << row.name; }
};

class PackageDates : public testing::TestWithParam<DatesCase> {};

TEST_P(PackageDates, TakeTheEarliestFutureDateOfEachPool) {
    auto credits = credits_with_both_pools(GetParam().subscription_code);
    apply_package_dates(GetParam().entries, kNow, credits);
    EXPECT_EQ(credits.credits.pools[0].resets_at, GetParam().resets_at);
    EXPECT_EQ(credits.credits.pools[0].expires_at, std::nullopt);
    EXPECT_EQ(credits.credits.pools[1].expires_at, GetParam().expires_at);
    EXPECT_EQ(credits.credits.pools[1].resets_at, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PackageDates,
    testing::Values(DatesCase{"NearerOfTwo",
                              kCode,
                              {entry(kCode, "CycleEndTime", kNow + 20 * kDay),
                               entry(kCode, "CycleEndTime", kNow + 10 * kDay)},
                              kNow + 10 * kDay,
                              std::nullopt},
                    // An entry without a date says nothing about the others, so it takes nothing away.
                    DatesCase{"EntryWithoutDateClearsNothing",
                              kCode,
                              {entry(kCode, "CycleEndTime", kNow + 10 * kDay), entry(kCode, nullptr, nullptr),
                               entry(kCode, "CycleEndTime", kNow + 20 * kDay)},
                              kNow + 10 * kDay,
                              std::nullopt},
                    DatesCase{"PastDateIsPassedOver",
                              kCode,
                              {entry(kCode, "CycleEndTime", kNow - kDay),
                               entry(kCode, "cycleEndTime", kNow + kDay)},
                              kNow + kDay,
                              std::nullopt},
                    DatesCase{"OtherCodesGiveTheAdditionalExpiry",
                              kCode,
                              {entry("TCACA_code_007_nzdH5h4Nl0", "ExpiredTime", "2026-12-31 23:59:59"),
                               entry("other", "DeductionEndTime", kNow + 40 * kDay)},
                              std::nullopt,
                              1'798'732'799},
                    DatesCase{"WithoutSubscriptionCodeEverythingIsAdditional",
                              std::nullopt,
                              {entry(kCode, "CycleEndTime", kNow + kDay),
                               entry(kCode, "expiredTime", (kNow + 2 * kDay) * 1000)},
                              std::nullopt,
                              kNow + 2 * kDay},
                    DatesCase{"EntriesWithoutCodeOrObjectAreSkipped",
                              kCode,
                              {json::array(), json{{"CycleEndTime", kNow + kDay}}},
                              std::nullopt,
                              std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PackageBodies, AreCompactSortedAndAskForTodayInChina) {
    EXPECT_EQ(
        free_packages_body(kNow).dump(),
        R"({"IsDisplayTotalInfo":true,"PackageCodes":["TCACA_code_001_PqouKr6QWV","TCACA_code_008_cfWoLwvjU4",)"
        R"("TCACA_code_035_ArVxJcGDsm","TCACA_code_006_DbXS0lrypC","TCACA_code_007_nzdH5h4Nl0",)"
        R"("TCACA_code_028_NtpWi0jzXs","TCACA_code_029_6wCGEWquYy","TCACA_code_030_BjSt89qTvr",)"
        R"("TCACA_code_037_WxOD3MpI2o","TCACA_code_039_KRcQj7wUat","TCACA_code_040_mi9rCYg46x"],)"
        R"("PageNumber":1,"PageSize":200,"SlicePeriodEndTime":"2026-12-17 23:59:59",)"
        R"("SlicePeriodStartTime":"2026-12-17 00:00:00","Status":[0,3]})");
    const auto paid = paid_packages_body();
    EXPECT_EQ(paid["NeedRenewInfo"], true);
    EXPECT_EQ(paid["PackageCodes"].size(), 9u);
    EXPECT_EQ(paid["PackageCodes"][0], "TCACA_code_002_AkiJS3ZHF5");
    EXPECT_FALSE(paid.contains("SlicePeriodStartTime"));
}

TEST(PackageEntries, TakeTheFirstListThatIsAnArray) {
    EXPECT_EQ(package_entries(json::parse(R"({"data": {"data": {"Accounts": [1]}, "Accounts": [2]}})")),
              std::vector<json>{1});
    EXPECT_EQ(package_entries(json::parse(R"({"data": {"data": {"Accounts": {}}, "Accounts": [2]}})")),
              std::vector<json>{2});
    EXPECT_EQ(package_entries(json::parse(R"({"Accounts": [3]})")), std::vector<json>{3});
    EXPECT_TRUE(package_entries(json::parse(R"({"Accounts": "none"})")).empty());
}

}  // namespace
}  // namespace kestrelon::workbuddy
