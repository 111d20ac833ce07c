/*
 * Turns a usage reply into a snapshot with the account's identity, its credit figures and, where
 * it can be worked out, a balance. A missing identity or breakdown list fails the parse; other
 * fields that are absent or of the wrong type just stay empty. Credits are filled in only when
 * exactly one CREDIT entry exists, and the balance only when that entry has no extras beside its
 * period's figures. A warning marks either condition not being met.
 */
#include "kestrelon/native/kiro_usage_limits.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kestrelon/native/native_helpers.hpp"

namespace kestrelon::native {

using nlohmann::json;
using usage::ProviderError;
using usage::ProviderErrorKind;

namespace {

const json kNull = nullptr;

// Missing and null look alike in the result; has_member() is there for the callers that must tell
// them apart.
const json& member(const json& value, std::string_view key) {
    if (!value.is_object())
        return kNull;
    auto found = value.find(key);
    return found == value.end() ? kNull : *found;
}

bool has_member(const json& value, std::string_view key) {
    return value.is_object() && value.contains(key);
}

// The list must be present: a missing one means that extras are unknown, which is not the same as
// none.
bool is_empty_list_member(const json& value, std::string_view key) {
    const json& list = member(value, key);
    return has_member(value, key) && list.is_array() && list.empty();
}

// Whether the entry holds nothing but its period's figures: no bonuses, overage credits, free
// trial, dimension or limits that a balance of limit minus usage would leave out.
bool is_plain_credit_entry(const json& entry, const json& reply) {
    // "freeTrialInfo" must be there and be null, whereas "dimensionType" and "limits" may be null
    // or missing alike.
    return is_empty_list_member(entry, "bonuses") && is_empty_list_member(entry, "overageCredits") &&
           has_member(entry, "freeTrialInfo") && member(entry, "freeTrialInfo").is_null() &&
           member(entry, "dimensionType").is_null() && member(reply, "limits").is_null();
}

}  // namespace

std::optional<double> number_with_precision(const json& object, std::string_view key) {
    if (!object.is_object())
        return std::nullopt;
    const json* candidate = nullptr;
    // The precise twin of a field wins: "usageLimit" 50 beside "usageLimitWithPrecision" 50.25
    // gives 50.25. A null twin falls back to the plain field, but one of another type, such as a
    // string, gives an empty result.
    auto precise = object.find(std::string(key) + "WithPrecision");
    if (precise != object.end() && !precise->is_null()) {
        candidate = &*precise;
    } else {
        auto plain = object.find(key);
        if (plain == object.end())
            return std::nullopt;
        candidate = &*plain;
    }
    if (!candidate->is_number())
        return std::nullopt;
    const double number = candidate->get<double>();
    if (!std::isfinite(number) || number < 0)
        return std::nullopt;
    // Negative zero equals 0 and passes the check above, so it is turned into plain zero here.
    return number == 0 ? 0.0 : number;
}

std::optional<std::uint64_t> kiro_reset_seconds(const json& value) {
    // Must be tested first, because unsigned numbers count as integers too, and one above the
    // signed range would be misread by the signed branch.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(number);
    }
    if (!value.is_number_float())
        return std::nullopt;
    const double number = value.get<double>();
    constexpr double kTwoTo64 = 18446744073709551616.0;
    // Exactly 2^64 is let through, because the largest 64-bit integer rounds to it as a double; it
    // is capped below. Anything larger is rejected.
    if (!std::isfinite(number) || number < 0 || number > kTwoTo64)
        return std::nullopt;
    // Converting a double at or above 2^64 to a 64-bit integer is undefined; such a date is as far
    // away as we can say anyway.
    if (number >= kTwoTo64)
        return std::numeric_limits<std::uint64_t>::max();
    // Drops the fraction: 1.9 becomes 1.
    return static_cast<std::uint64_t>(std::trunc(number));
}

usage::ProviderResult<usage::ProviderSnapshot> parse_kiro_usage_limits(std::uint64_t collected_at,
                                                                       const json& reply) {
    auto snapshot = new_native_snapshot("kiro", "Kiro", collected_at);
    const json& user = member(reply, "userInfo");
    auto user_id = json_string_field(user, "userId");
    auto email = json_string_field(user, "email");
    // Either of the two is enough. With only an email, `account_id` and `user_id` both stay empty.
    if (!user_id && !email)
        return std::unexpected(
            ProviderError{ProviderErrorKind::InvalidData, "Kiro account identity is missing"});
    snapshot.account = usage::ObservedValue<usage::ProviderAccount>{
        .value = {.account_id = user_id,
                  .user_id = user_id,
                  .account_type = "Kiro",
                  .email = email,
                  .plan_type = json_string_field(member(reply, "subscriptionInfo"), "subscriptionTitle"),
                  .plan_source = "usage_api",
                  .plan_status = "current",
                  .plan_observed_at = collected_at},
        .provenance = {.source = usage::ProvenanceSource::named(usage::SourceKind::ProviderApi),
                       .scope = usage::Scope::Account,
                       .quality = usage::Quality::Authoritative,
                       .observed_at = collected_at},
    };

    const json& breakdown = member(reply, "usageBreakdownList");
    if (!breakdown.is_array())
        return std::unexpected(
            ProviderError{ProviderErrorKind::InvalidData, "Kiro usage breakdown is missing"});
    // The pointers refer to elements of `reply`, which must stay unchanged while they are in use.
    std::vector<const json*> credit_entries;
    for (const auto& entry : breakdown) {
        const json& type = member(entry, "resourceType");
        if (type.is_string() && type.get_ref<const std::string&>() == "CREDIT")
            credit_entries.push_back(&entry);
    }
    // None and several are treated alike: the snapshot goes back with its account and a warning,
    // but without credits.
    if (credit_entries.size() != 1) {
        snapshot.warnings.push_back("Kiro credit scopes cannot be combined reliably");
        return snapshot;
    }

    const json& entry = *credit_entries.front();
    usage::CreditBalance credits{
        .period_used = number_with_precision(entry, "currentUsage"),
        .period_limit = number_with_precision(entry, "usageLimit"),
    };
    credits.period_reset_time = kiro_reset_seconds(member(entry, "nextDateReset"));
    // The entry's own reset date comes first; the date of the whole reply serves only when that
    // one is missing or unusable.
    if (!credits.period_reset_time)
        credits.period_reset_time = kiro_reset_seconds(member(reply, "nextDateReset"));
    // Usage, limit and reset time are still reported in this case; only the balance and
    // availability stay unset.
    if (!is_plain_credit_entry(entry, reply)) {
        snapshot.warnings.push_back(
            "Kiro extra/scoped credits present or unknown; full balance is unavailable");
    } else if (credits.period_used && credits.period_limit) {
        // Usage beyond the limit gives 0 and not a negative balance: 12.5 used of 50 leaves 37.5,
        // while 60 of 50 leaves 0 and makes `available` false.
        const double balance = std::max(*credits.period_limit - *credits.period_used, 0.0);
        credits.balance = balance;
        credits.available = balance > 0;
    }
    snapshot.credits = usage::ObservedValue<usage::CreditBalance>{
        .value = std::move(credits),
        .provenance = {.source = usage::ProvenanceSource::named(usage::SourceKind::ProviderApi),
                       .scope = usage::Scope::Account,
                       .quality = usage::Quality::Derived,
                       .observed_at = collected_at},
    };
    return snapshot;
}

}  // namespace kestrelon::native
