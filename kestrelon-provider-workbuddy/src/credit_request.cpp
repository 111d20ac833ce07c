#include "kestrelon/workbuddy/credit_request.hpp"

#include <array>

#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/http_status.hpp"
#include "kestrelon/usage/json_pointer.hpp"
#include "kestrelon/usage/json_reader.hpp"
#include "kestrelon/workbuddy/package_dates.hpp"
#include "kestrelon/workbuddy/workbuddy_time.hpp"

namespace kestrelon::workbuddy {

namespace fs = std::filesystem;
using nlohmann::json;
using usage::CreditPool;
using usage::ProviderError;
using usage::ProviderErrorKind;

namespace {

constexpr std::array<PackageCode, 12> kPackageCodes{{
    {"TCACA_code_001_PqouKr6QWV", "Free", false},
    {"TCACA_code_002_AkiJS3ZHF5", "Standard", true},
    {"TCACA_code_003_FAnt7lcmRT", "Standard", true},
    {"TCACA_code_005_maRGyrHhw1", "Standard", true},
    {"TCACA_code_006_DbXS0lrypC", "Standard Trial", false},
    {"TCACA_code_008_cfWoLwvjU4", "Standard Trial", false},
    {"TCACA_code_023_4xbGhMrE6q", "Youth", true},
    {"TCACA_code_026_BaESVICNoi", "Advanced", true},
    {"TCACA_code_027_0FCGVA6vSa", "Ultimate", true},
    {"TCACA_code_035_ArVxJcGDsm", "Free", true},
    {"TCACA_code_039_KRcQj7wUat", "Standard Trial", true},
    {"TCACA_code_040_mi9rCYg46x", "Standard Trial", true},
}};

constexpr std::string_view kEnterprisePath = "/v2/billing/meter/get-enterprise-user-usage";
constexpr std::string_view kPersonalPath = "/billing/meter/get-user-resource-summary";

ProviderError invalid_data(std::string text) {
    return ProviderError{ProviderErrorKind::InvalidData, std::move(text)};
}

ProviderError request_failed(std::string text) {
    return ProviderError{ProviderErrorKind::Operation, "WorkBuddy credit request failed: " + std::move(text)};
}

// The first of the members that yields a number; a member of the wrong kind passes on.
std::optional<double> first_number(const json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object())
        return std::nullopt;
    for (auto key : keys) {
        auto found = object.find(std::string(key));
        if (found == object.end())
            continue;
        if (auto number = workbuddy_number(*found))
            return number;
    }
    return std::nullopt;
}

std::optional<std::string> package_code_of(const json& package) {
    constexpr std::array<std::string_view, 2> kPointers{"/PackageCode", "/packageCode"};
    if (!package.is_object())
        return std::nullopt;
    return usage::first_string_at(package, kPointers);
}

bool has_line_break_or_nul(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string trim_trailing_slashes(std::string origin) {
    while (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    return origin;
}

usage::ProviderResult<std::string> billing_origin(const fs::path& data_dir, std::string_view default_origin) {
    auto config = read_workbuddy_json(data_dir / "cache" / "acc-product-config-v3.json");
    if (!config)
        return std::unexpected(config.error());
    std::optional<std::string> endpoint;
    if (*config) {
        constexpr std::array<std::string_view, 1> kEndpoint{"/endpoint"};
        endpoint = usage::first_string_at(**config, kEndpoint);
    }
    if (!endpoint)
        return trim_trailing_slashes(std::string(default_origin));
    if (!endpoint->starts_with("https://"))
        return std::unexpected(invalid_data("WorkBuddy endpoint must use HTTPS"));
    return trim_trailing_slashes(std::move(*endpoint));
}

}  // namespace

const PackageCode* find_package_code(std::string_view code) {
    for (const auto& known : kPackageCodes) {
        if (known.code == code)
            return &known;
    }
    return nullptr;
}

bool is_enterprise_account(const WorkBuddyAccountFields& fields) {
    return fields.enterprise_id.has_value() ||
           (fields.type && platform::ascii::iequals(*fields.type, "enterprise")) ||
           fields.edition_type == "ultimate" || fields.edition_type == "exclusive";
}

const json& billing_data_object(const json& answer) {
    if (const auto* nested = usage::at_pointer(answer, "/data/data"))
        return *nested;
    if (const auto* data = usage::at_pointer(answer, "/data"); data != nullptr && answer.is_object())
        return *data;
    return answer;
}

usage::ProviderResult<WorkBuddyCredits> read_enterprise_answer(const json& data) {
    const auto limit = first_number(data, {"limitNum", "limit_num"});
    if (!limit)
        return std::unexpected(invalid_data("WorkBuddy enterprise response did not contain limitNum"));
    WorkBuddyCredits result;
    auto& credits = result.credits;
    if (*limit == -1) {
        credits.unlimited = true;
        credits.available = true;
        return result;
    }
    const double used = first_number(data, {"credit", "usedNum", "used_num"}).value_or(0);
    const double balance = *limit - used;
    credits.balance = balance < 0 ? 0 : balance;
    credits.available = *credits.balance > 0;
    credits.unlimited = false;
    return result;
}

usage::ProviderResult<WorkBuddyCredits> read_personal_answer(const json& data) {
    const json* packages = nullptr;
    if (data.is_object()) {
        packages = usage::at_pointer(data, "/Packages");
        if (packages == nullptr)
            packages = usage::at_pointer(data, "/packages");
    }
    if (packages == nullptr || !packages->is_array())
        return std::unexpected(invalid_data("WorkBuddy response did not contain Packages"));

    WorkBuddyCredits result;
    constexpr std::array<std::string_view, 2> kDeclared{"/SubscriptionPackageCode",
                                                        "/subscriptionPackageCode"};
    const auto declared = usage::first_string_at(data, kDeclared);
    result.subscription_package_code = declared;
    if (!result.subscription_package_code) {
        for (const auto& package : *packages) {
            auto code = package_code_of(package);
            if (!code)
                continue;
            if (const auto* known = find_package_code(*code); known != nullptr && known->subscription) {
                result.subscription_package_code = std::move(code);
                break;
            }
        }
    }

    double total_balance = 0;
    CreditPool subscription{.kind = "subscription", .balance = 0, .total = 0};
    CreditPool additional{.kind = "additional", .balance = 0, .total = 0};
    bool unlimited = false;
    bool capacity_seen = false;
    for (const auto& package : *packages) {
        const auto total = first_number(package, {"CycleTotalCapacity", "cycleTotalCapacity"});
        const auto remain = first_number(package, {"CycleRemainCapacity", "cycleRemainCapacity"});
        if (total == -1 || remain == -1) {
            unlimited = true;
            capacity_seen = true;
            continue;
        }
        const bool has_total = total && *total >= 0;
        const bool has_remain = remain && *remain >= 0;
        if (has_remain)
            total_balance += *remain;
        if (has_total && has_remain) {
            const auto code = package_code_of(package);
            const bool in_subscription = code ? code == result.subscription_package_code
                                              : !result.subscription_package_code.has_value();
            auto& pool = in_subscription ? subscription : additional;
            *pool.total += *total;
            pool.balance += *remain;
        }
        capacity_seen = capacity_seen || has_total || has_remain;
    }
    if (packages->empty() || !capacity_seen)
        return std::unexpected(invalid_data("WorkBuddy packages did not contain credit capacity"));

    auto& credits = result.credits;
    if (*subscription.total > 0)
        credits.pools.push_back(subscription);
    if (*additional.total > 0)
        credits.pools.push_back(additional);
    if (!unlimited)
        credits.balance = total_balance;
    credits.available = unlimited || total_balance > 0;
    credits.unlimited = unlimited;
    if (declared) {
        if (const auto* known = find_package_code(*declared))
            result.plan_name = std::string(known->plan_name);
    }
    return result;
}

usage::ProviderResult<json> post_billing_request(const BillingContext& context, std::string_view path,
                                                 const json& body, BillingHeaders headers) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = context.origin + std::string(path);
    request.body = body.dump();
    if (!request.url.starts_with("https://"))
        return std::unexpected(request_failed("the access token is sent over HTTPS only"));
    request.headers.push_back({"Authorization", "Bearer " + context.access_token, true});
    request.headers.push_back({"Accept", "application/json"});
    request.headers.push_back({"Accept-Language", "zh-CN"});
    request.headers.push_back({"Content-Type", "application/json"});
    const auto& fields = context.fields;
    if (fields.uid)
        request.headers.push_back({"X-User-Id", *fields.uid});
    if (headers == BillingHeaders::Enterprise) {
        if (fields.enterprise_id)
            request.headers.push_back({"X-Enterprise-Id", *fields.enterprise_id});
        if (fields.tenant_id)
            request.headers.push_back({"X-Tenant-Id", *fields.tenant_id});
        if (fields.domain)
            request.headers.push_back({"X-Domain", *fields.domain});
    }
    // These values come from WorkBuddy's local files; a line break in one would let the file
    // write headers of its own into our request.
    for (const auto& header : request.headers) {
        if (has_line_break_or_nul(header.value))
            return std::unexpected(request_failed("the value of request header \"" + header.name +
                                                  "\" contains a line break or NUL"));
    }

    auto response = context.client.send(request);
    if (!response) {
        if (response.error().kind == platform::HttpErrorKind::TooLarge)
            return std::unexpected(
                invalid_data("Invalid WorkBuddy credit response: " + response.error().message));
        return std::unexpected(request_failed(response.error().message));
    }
    if (response->status < 200 || response->status > 299)
        return std::unexpected(ProviderError{
            ProviderErrorKind::Operation, "WorkBuddy credit request returned HTTP " +
                                              std::to_string(response->status) + " " +
                                              std::string(platform::http_reason_phrase(response->status))});
    auto answer = usage::parse_outside_json(response->body);
    if (!answer)
        return std::unexpected(invalid_data("Invalid WorkBuddy credit response: " + answer.error()));
    return std::move(*answer);
}

usage::ProviderResult<WorkBuddyCredits> request_workbuddy_credits(
    platform::HttpClient& client, const fs::path& data_dir, const std::string& access_token,
    const WorkBuddyAccountFields& fields, std::string_view default_origin, std::uint64_t now) {
    auto origin = billing_origin(data_dir, default_origin);
    if (!origin)
        return std::unexpected(origin.error());
    const BillingContext context{.client = client,
                                 .origin = std::move(*origin),
                                 .access_token = access_token,
                                 .fields = fields,
                                 .now = now};

    if (is_enterprise_account(fields)) {
        auto answer =
            post_billing_request(context, kEnterprisePath, json::object(), BillingHeaders::Enterprise);
        if (!answer)
            return std::unexpected(answer.error());
        return read_enterprise_answer(billing_data_object(*answer));
    }
    auto answer = post_billing_request(context, kPersonalPath, json::object(), BillingHeaders::Personal);
    if (!answer)
        return std::unexpected(answer.error());
    auto credits = read_personal_answer(billing_data_object(*answer));
    if (credits)
        request_workbuddy_packages(context, *credits);
    return credits;
}

}  // namespace kestrelon::workbuddy
