#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/http_client.hpp"
#include "kestrelon/usage/provider_error.hpp"
#include "kestrelon/usage/records.hpp"
#include "kestrelon/workbuddy/data_files.hpp"

namespace kestrelon::workbuddy {

// Used when WorkBuddy's product configuration names no endpoint. WorkBuddy writes its endpoint into
// that file itself; this fallback only has to be an HTTPS origin that cannot leak the token, so it
// names a host that never resolves. The provider takes it as a setting.
inline constexpr std::string_view kDefaultBillingOrigin = "https://billing.workbuddy.invalid";

struct WorkBuddyCredits {
    usage::CreditBalance credits;
    std::optional<std::string> plan_name;
    std::optional<std::string> subscription_package_code;
    bool operator==(const WorkBuddyCredits&) const = default;
};

struct PackageCode {
    std::string_view code;
    std::string_view plan_name;
    bool subscription = false;
};

// The service's product codes, matched exactly.
const PackageCode* find_package_code(std::string_view code);

// Enterprise accounts are billed per seat through another request.
bool is_enterprise_account(const WorkBuddyAccountFields& fields);

// The data object of an answer: "/data/data", else the member `data`, else the whole answer.
const nlohmann::json& billing_data_object(const nlohmann::json& answer);

// The figures of an enterprise usage answer (its data object). InvalidData "WorkBuddy enterprise
// response did not contain limitNum" without a limit.
usage::ProviderResult<WorkBuddyCredits> read_enterprise_answer(const nlohmann::json& data);

// The pools, balance and plan of a personal resource summary (its data object), dates not yet set.
usage::ProviderResult<WorkBuddyCredits> read_personal_answer(const nlohmann::json& data);

// What every billing request shares.
struct BillingContext {
    platform::HttpClient& client;
    std::string origin;  // trailing "/" already removed
    const std::string& access_token;
    const WorkBuddyAccountFields& fields;
    std::uint64_t now = 0;  // Unix seconds
};

enum class BillingHeaders { Personal, Enterprise };

// One POST of a JSON body to the billing service, the answer parsed. The bearer token goes out only
// over HTTPS, and never to a place a redirect names: the client follows none, so an answer of 3xx is
// an error status like any other. Header values holding CR, LF or NUL are refused before anything is
// sent; the error names the header, never its value.
usage::ProviderResult<nlohmann::json> post_billing_request(const BillingContext& context,
                                                           std::string_view path, const nlohmann::json& body,
                                                           BillingHeaders headers);

// Asks the billing service for the account's remaining credit: the origin from
// "cache/acc-product-config-v3.json" ("/endpoint", HTTPS only) or `default_origin`; one enterprise
// usage request, or one resource summary followed by the package dates for personal accounts.
usage::ProviderResult<WorkBuddyCredits> request_workbuddy_credits(
    platform::HttpClient& client, const std::filesystem::path& data_dir, const std::string& access_token,
    const WorkBuddyAccountFields& fields, std::string_view default_origin, std::uint64_t now);

}  // namespace kestrelon::workbuddy
