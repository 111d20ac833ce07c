#include "kestrelon/workbuddy/package_dates.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "kestrelon/usage/json_pointer.hpp"
#include "kestrelon/workbuddy/workbuddy_time.hpp"

namespace kestrelon::workbuddy {

using nlohmann::json;

namespace {

constexpr std::string_view kPaidPath = "/billing/meter/get-user-resource-paid-packages";
constexpr std::string_view kFreePath = "/billing/meter/get-user-resource-free-packages";

constexpr std::array<std::string_view, 9> kPaidCodes{
    "TCACA_code_002_AkiJS3ZHF5", "TCACA_code_005_maRGyrHhw1", "TCACA_code_003_FAnt7lcmRT",
    "TCACA_code_023_4xbGhMrE6q", "TCACA_code_026_BaESVICNoi", "TCACA_code_027_0FCGVA6vSa",
    "TCACA_code_009_0XmEQc2xOf", "TCACA_code_038_OhvqZtiPKr", "TCACA_code_036_lupO5WgNdG",
};

constexpr std::array<std::string_view, 11> kFreeCodes{
    "TCACA_code_001_PqouKr6QWV", "TCACA_code_008_cfWoLwvjU4", "TCACA_code_035_ArVxJcGDsm",
    "TCACA_code_006_DbXS0lrypC", "TCACA_code_007_nzdH5h4Nl0", "TCACA_code_028_NtpWi0jzXs",
    "TCACA_code_029_6wCGEWquYy", "TCACA_code_030_BjSt89qTvr", "TCACA_code_037_WxOD3MpI2o",
    "TCACA_code_039_KRcQj7wUat", "TCACA_code_040_mi9rCYg46x",
};

constexpr std::array<std::string_view, 2> kCycleEnd{"CycleEndTime", "cycleEndTime"};
constexpr std::array<std::string_view, 4> kDeductionEnd{"DeductionEndTime", "deductionEndTime", "ExpiredTime",
                                                        "expiredTime"};

template <std::size_t N>
json package_body(const std::array<std::string_view, N>& codes) {
    json body = json::object();
    body["PageNumber"] = 1;
    body["PageSize"] = 200;
    body["PackageCodes"] = json::array();
    for (auto code : codes)
        body["PackageCodes"].push_back(code);
    body["Status"] = json::array({0, 3});
    body["IsDisplayTotalInfo"] = true;
    return body;
}

bool has_pool(const WorkBuddyCredits& credits, std::string_view kind) {
    return std::ranges::any_of(credits.credits.pools, [kind](const auto& pool) { return pool.kind == kind; });
}

// Keeps the earliest date still ahead of us.
void keep_earliest_future(std::optional<std::uint64_t>& kept, std::optional<std::uint64_t> candidate,
                          std::uint64_t now) {
    if (!candidate || *candidate <= now)
        return;
    kept = kept ? std::min(*kept, *candidate) : *candidate;
}

}  // namespace

json paid_packages_body() {
    auto body = package_body(kPaidCodes);
    body["NeedRenewInfo"] = true;
    return body;
}

json free_packages_body(std::uint64_t now) {
    auto body = package_body(kFreeCodes);
    const auto today = workbuddy_calendar_date(now);
    body["SlicePeriodStartTime"] = today + " 00:00:00";
    body["SlicePeriodEndTime"] = today + " 23:59:59";
    return body;
}

std::vector<json> package_entries(const json& answer) {
    for (const char* pointer : {"/data/data/Accounts", "/data/Accounts", "/Accounts"}) {
        const auto* list = usage::at_pointer(answer, pointer);
        if (list != nullptr && list->is_array() && (answer.is_object()))
            return std::vector<json>(list->begin(), list->end());
    }
    return {};
}

void apply_package_dates(const std::vector<json>& entries, std::uint64_t now, WorkBuddyCredits& credits) {
    std::optional<std::uint64_t> subscription_reset;
    std::optional<std::uint64_t> additional_expiry;
    constexpr std::array<std::string_view, 2> kCode{"/PackageCode", "/packageCode"};
    for (const auto& entry : entries) {
        if (!entry.is_object())
            continue;
        const auto code = usage::first_string_at(entry, kCode);
        if (!code)
            continue;
        if (credits.subscription_package_code == code)
            keep_earliest_future(subscription_reset, parse_workbuddy_time(entry, kCycleEnd), now);
        else
            keep_earliest_future(additional_expiry, parse_workbuddy_time(entry, kDeductionEnd), now);
    }
    for (auto& pool : credits.credits.pools) {
        if (pool.kind == "subscription")
            pool.resets_at = subscription_reset;
        else if (pool.kind == "additional")
            pool.expires_at = additional_expiry;
    }
}

void request_workbuddy_packages(const BillingContext& context, WorkBuddyCredits& credits) {
    if (!has_pool(credits, "subscription"))
        return;
    std::vector<json> entries;
    const std::pair<std::string_view, json> requests[] = {
        {kPaidPath, paid_packages_body()},
        {kFreePath, free_packages_body(context.now)},
    };
    for (const auto& [path, body] : requests) {
        // A failed package request costs only the dates it would have given.
        auto answer = post_billing_request(context, path, body, BillingHeaders::Personal);
        if (!answer)
            continue;
        for (auto& entry : package_entries(*answer))
            entries.push_back(std::move(entry));
    }
    apply_package_dates(entries, context.now, credits);
}

}  // namespace kestrelon::workbuddy
