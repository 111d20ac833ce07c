/*
 * Assembles a provider snapshot from the JSON of one Codex collection, under the keys written by
 * to_json in codex_raw.cpp. The rate-limit set is chosen first, and the label of its source
 * decides both the quality recorded and how strictly its windows are filtered. Account, token
 * usage and credits are then read independently, so a missing part leaves its field empty without
 * spoiling the others. mark_cached_snapshot is a separate step for a snapshot shown again later,
 * when its age may call for a warning.
 */
#include "kestrelon/engine/codex_snapshot.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "codex_json.hpp"
#include "kestrelon/engine/codex_raw.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/clock.hpp"

namespace kestrelon::engine {

using nlohmann::json;
using namespace codex_json;
using usage::ObservedValue;
using usage::Provenance;
using usage::ProvenanceSource;
using usage::Quality;
using usage::Scope;
using usage::SourceKind;

namespace {

bool is_codex_limit_id(const json& set) {
    auto limit_id = text_member(set, "limitId");
    return limit_id && platform::ascii::iequals(*limit_id, "codex");
}

// A set that names no limit id but has windows is taken to be the Codex set: an app-server may
// report a single unnamed set.
bool is_codex_set(const json& set) {
    if (!set.is_object())
        return false;
    if (is_codex_limit_id(set))
        return true;
    // A set that names some other limit id is refused here even if it has windows.
    return !text_member(set, "limitId") && (set.contains("primary") || set.contains("secondary"));
}

const json* find_codex_set_by_id(const json& by_id) {
    if (!by_id.is_object())
        return nullptr;
    // The entry under the exact key is returned whatever its shape; rate_limit_window_to_quota
    // gives no windows for a value that is not an object. Only the scan below requires an object
    // with a matching limitId.
    if (const json* exact = member(by_id, "codex"))
        return exact;
    // nlohmann's object is a map ordered by key bytes, so this is the first match in that order.
    for (const auto& [key, set] : by_id.items())
        if (set.is_object() && is_codex_limit_id(set))
            return &set;
    return nullptr;
}

std::optional<double> as_number(const json* value) {
    if (value == nullptr || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

// Converts one window, or gives nothing when it lacks a numeric usedPercent. Windows from a source
// that is not authoritative must also pass the two checks below.
std::optional<usage::QuotaWindow> window_to_quota(const json& set, const char* role,
                                                  Authoritative authoritative, std::uint64_t now) {
    const json* window = member(set, role);
    if (window == nullptr || !window->is_object())
        return std::nullopt;
    auto used = as_number(member(*window, "usedPercent"));
    if (!used)
        return std::nullopt;
    // A derived reading of 100 or more is not shown as an exhausted quota, while the same figure
    // from the app-server is kept.
    if (*used >= 100 && authoritative == Authoritative::No)
        return std::nullopt;
    auto resets_at = count_member(*window, "resetsAt");
    // A reset time at or before now means the percentage describes a period that has ended. A
    // window without a reset time passes, as there is nothing to compare.
    if (resets_at && *resets_at <= now && authoritative == Authoritative::No)
        return std::nullopt;
    // Only the remainder is clamped: 130 percent used stays 130 and leaves 0 remaining, not -30.
    return usage::QuotaWindow{
        .id = role,
        .role = role,
        .display_title = text_member(*window, "displayTitle"),
        .used_percent = *used,
        .remaining_percent = std::clamp(100.0 - *used, 0.0, 100.0),
        .resets_at = resets_at,
        .duration_minutes = count_member(*window, "windowDurationMins"),
    };
}

Provenance provenance_of(ProvenanceSource source, Quality quality, std::uint64_t observed_at) {
    return Provenance{std::move(source), Scope::Account, quality, observed_at};
}

std::optional<ObservedValue<usage::ProviderAccount>> read_account(const json& raw, std::uint64_t now) {
    const json* object = member(raw, "account");
    if (object == nullptr)
        return std::nullopt;
    // Accepts the account either directly or wrapped in a second "account" member. If the wrapper
    // holds something other than an object, the result is empty; there is no return to the outer
    // object.
    if (const json* inner = member(*object, "account"))
        object = inner;
    if (!object->is_object())
        return std::nullopt;
    usage::ProviderAccount account{
        .account_id = text_member(*object, "accountId"),
        .user_id = text_member(*object, "userId"),
        .account_type = text_member(*object, "type"),
        .email = text_member(*object, "email"),
        .plan_type = text_member(*object, "planType"),
        .plan_source = text_member(*object, "planSource"),
        .plan_status = text_member(*object, "planStatus"),
        .plan_observed_at = count_member(*object, "planObservedAt"),
    };
    auto source = parse_token_usage_source(text_member(raw, "accountSource"));
    return ObservedValue<usage::ProviderAccount>{
        std::move(account), provenance_of(std::move(source), Quality::Authoritative, now)};
}

const json* at_path(const json& value, std::initializer_list<std::string_view> path) {
    const json* current = &value;
    for (auto key : path) {
        current = member(*current, key);
        if (current == nullptr)
            return nullptr;
    }
    return current;
}

std::optional<ObservedValue<usage::TokenUsage>> read_token_usage(const json& raw, std::uint64_t now) {
    const json* account_usage = member(raw, "accountUsage");
    if (account_usage == nullptr || account_usage->is_null())
        return std::nullopt;
    auto source_label = text_member(raw, "accountUsageSource");
    // The profile_api label is enough on its own, but app_server data must also state the schema
    // account_daily_v1. With other labels, or none, the usage is left out.
    bool trusted = source_label == "profile_api" ||
                   (source_label == "app_server" && as_text(at_path(raw, {"accountUsage", "schema"})) ==
                                                        std::optional<std::string>("account_daily_v1"));
    if (!trusted)
        return std::nullopt;

    usage::TokenUsage token_usage;
    const json* buckets = member(*account_usage, "dailyUsageBuckets");
    // A missing or malformed bucket list leaves daily empty, and the summary totals below are
    // still read.
    if (buckets != nullptr && buckets->is_array())
        token_usage.daily = usage::parse_daily_buckets(*buckets);
    token_usage.lifetime = as_count(at_path(*account_usage, {"summary", "lifetimeTokens"}));
    token_usage.peak_daily = as_count(at_path(*account_usage, {"summary", "peakDailyTokens"}));
    usage::AccountBucketsHistory history;
    // Taking the front as the earliest date relies on parse_daily_buckets returning the oldest
    // bucket first.
    if (!token_usage.daily.empty())
        history.earliest_date = token_usage.daily.front().start_date;
    token_usage.history = history;

    // Usage may come from an earlier fetch than the rest, so its own success time is preferred to
    // now as the observation time.
    auto observed_at = count_member(raw, "accountUsageLastSuccessAt").value_or(now);
    return ObservedValue<usage::TokenUsage>{
        std::move(token_usage),
        provenance_of(parse_token_usage_source(source_label), Quality::Authoritative, observed_at)};
}

std::optional<double> read_balance(const json* balance) {
    if (balance == nullptr)
        return std::nullopt;
    if (balance->is_number())
        return balance->get<double>();
    if (balance->is_string())
        return parse_balance_text(balance->get_ref<const std::string&>());
    return std::nullopt;
}

// Merges two sources: the balance comes from the chosen set, the reset credits from the reply
// around it. Either alone is enough for a result, and it carries the quota's provenance.
std::optional<ObservedValue<usage::CreditBalance>> read_credits(const json& raw, const json& set,
                                                                const Provenance& provenance) {
    const json* credits = member(set, "credits");
    // Looks inside "rateLimits" first and falls back to raw itself, the same unwrapping that
    // choose_codex_rate_limit_set does for its reply.
    const json* reset_holder = member(raw, "rateLimits");
    if (reset_holder == nullptr)
        reset_holder = &raw;
    const json* reset = member(*reset_holder, "rateLimitResetCredits");
    if (credits == nullptr && reset == nullptr)
        return std::nullopt;

    // A null value takes the place of whichever half is absent, so the member reads below need no
    // separate branches.
    static const json kNothing;
    const json& credit_object = credits != nullptr ? *credits : kNothing;
    const json& reset_object = reset != nullptr ? *reset : kNothing;
    usage::CreditBalance balance{
        .balance = read_balance(member(credit_object, "balance")),
        .available = bool_member(credit_object, "hasCredits"),
        .unlimited = bool_member(credit_object, "unlimited"),
        .reset_available = count_member(reset_object, "availableCount"),
        .reset_credit_details_status = text_member(reset_object, "detailsStatus"),
        .reset_credit_details_observed_at = count_member(reset_object, "detailsObservedAt"),
    };
    // Entries are passed on as the reply gave them; only a list shown from the cache has been
    // filtered to usable entries, by the reset-credit cache.
    const json* entries = member(reset_object, "credits");
    if (entries != nullptr && entries->is_array())
        for (const auto& entry : *entries)
            balance.reset_credits.push_back(parse_reset_credit(entry));
    return ObservedValue<usage::CreditBalance>{std::move(balance), provenance};
}

bool is_decimal_digit(char c) {
    return c >= '0' && c <= '9';
}

// Checks the decimal grammar: digits with an optional point (at least one digit in all), then an
// optional exponent with at least one digit. Gives the decimal order of magnitude of the number's
// leading significant digit, which tells an overflow from an underflow when the conversion cannot
// represent the value.
std::optional<long> check_decimal(std::string_view text) {
    std::size_t at = 0;
    std::size_t digits = 0;
    long integer_digits = 0;  // significant digits before the point
    long fraction_zeros = 0;  // zeros after the point before the first significant digit
    bool significant = false;
    // Leading zeros count towards digits but not integer_digits: "00123" has five digits and an
    // integer_digits of 3.
    for (; at < text.size() && is_decimal_digit(text[at]); ++at, ++digits) {
        significant = significant || text[at] != '0';
        if (significant)
            ++integer_digits;
    }
    if (at < text.size() && text[at] == '.')
        for (++at; at < text.size() && is_decimal_digit(text[at]); ++at, ++digits) {
            // Only zeros ahead of the first significant digit matter: "0.0012" gives 2, and
            // "1.001" gives 0.
            if (!significant && text[at] == '0')
                ++fraction_zeros;
            significant = significant || text[at] != '0';
        }
    if (digits == 0)
        return std::nullopt;
    long exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        bool negative = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            negative = text[at++] == '-';
        std::size_t exponent_digits = 0;
        // The cap keeps a very long exponent from overflowing long, while the loop still consumes
        // each digit so that the end-of-text check works.
        for (; at < text.size() && is_decimal_digit(text[at]); ++at, ++exponent_digits)
            exponent = std::min(exponent * 10 + (text[at] - '0'), 1'000'000L);
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
        if (exponent_digits == 0)
            return std::nullopt;
        if (negative)
            exponent = -exponent;
    }
    // Anything left over, such as a space or a unit, makes the whole text invalid.
    if (at != text.size())
        return std::nullopt;
    // Worked through: "123.4" gives 3, "0.0012" gives -2, and "1e400" gives 1 + 400 = 401.
    return (integer_digits > 0 ? integer_digits : -fraction_zeros) + exponent;
}

}  // namespace

// Finds the Codex set whether raw is the whole collection, a reply or a bare set. The result
// refers into raw, so raw must outlive it.
const json& choose_codex_rate_limit_set(const json& raw) {
    const json* reply = member(raw, "rateLimits");
    if (reply == nullptr)
        reply = &raw;
    const json* top = member(*reply, "rateLimits");
    if (top == nullptr)
        top = reply;
    // The top-level set has priority; the map by limit id is searched only when that set is not
    // the Codex one.
    if (is_codex_set(*top))
        return *top;
    // The map may sit beside the top-level set or inside it, and the place beside it wins.
    const json* by_id = member(*reply, "rateLimitsByLimitId");
    if (by_id == nullptr)
        by_id = member(*top, "rateLimitsByLimitId");
    if (by_id != nullptr)
        if (const json* found = find_codex_set_by_id(*by_id))
            return *found;
    // With no Codex set found, the top-level value is returned as it is, possibly another limit's
    // set or not an object at all.
    return *top;
}

std::vector<usage::QuotaWindow> rate_limit_window_to_quota(const json& set, Authoritative authoritative,
                                                           std::uint64_t now) {
    std::vector<usage::QuotaWindow> windows;
    if (!set.is_object())
        return windows;
    // The fixed order puts the primary window first, and each window is dropped or kept without
    // regard to the other.
    for (const char* role : {"primary", "secondary"})
        if (auto window = window_to_quota(set, role, authoritative, now))
            windows.push_back(std::move(*window));
    return windows;
}

usage::ResetCredit parse_reset_credit(const json& entry) {
    usage::ResetCredit credit;
    if (!entry.is_object())
        return credit;
    credit.title = text_member(entry, "title");
    credit.description = text_member(entry, "description");
    credit.reset_type = text_member(entry, "resetType");
    credit.status = text_member(entry, "status");
    // Three cases stay distinct: an absent member leaves both fields at their defaults, an
    // explicit null means the credit does not expire, and a count is its expiry time.
    if (const json* expires_at = member(entry, "expiresAt")) {
        credit.expires_at = as_count(expires_at);
        credit.never_expires = expires_at->is_null();
    }
    return credit;
}

std::optional<double> parse_balance_text(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    // The sign is taken off by hand because std::from_chars does not accept a leading plus. A
    // second sign, as in "--5", then fails the grammar check.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    double sign = negative ? -1.0 : 1.0;
    if (platform::ascii::iequals(body, "inf") || platform::ascii::iequals(body, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    if (platform::ascii::iequals(body, "nan"))
        return std::numeric_limits<double>::quiet_NaN();

    // The grammar is checked before converting because std::from_chars stops at the first
    // character it cannot use and also knows forms that are not decimal, such as "nan(...)".
    auto magnitude = check_decimal(body);
    if (!magnitude)
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    // On this error std::from_chars leaves value unmodified, so the magnitude picks the result:
    // "1e400" has 401 and becomes infinity, while "1e-400" has 1 - 400 = -399 and becomes zero.
    if (error == std::errc::result_out_of_range)
        return sign * (*magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0);
    if (error != std::errc() || end != body.data() + body.size())
        return std::nullopt;
    return sign * value;
}

usage::ProviderSnapshot assemble_codex_snapshot(const json& raw, std::uint64_t now) {
    const json& set = choose_codex_rate_limit_set(raw);
    auto quota_source = parse_token_usage_source(text_member(raw, "rateLimitsSource"));
    // The comparison must precede the std::move of quota_source below. Anything but the
    // app-server, an absent label included, counts as derived.
    const auto authoritative = quota_source == ProvenanceSource::named(SourceKind::AppServer)
                                   ? Authoritative::Yes
                                   : Authoritative::No;
    auto quota_provenance =
        provenance_of(std::move(quota_source),
                      authoritative == Authoritative::Yes ? Quality::Authoritative : Quality::Derived, now);

    usage::ProviderSnapshot snapshot{
        .provider_id = "codex",
        .instance_id = "default",
        .display_name = "Codex",
        .collected_at = now,
    };
    auto windows = rate_limit_window_to_quota(set, authoritative, now);
    // An empty list leaves quotas unset, so readers can tell "no windows" from a set of observed
    // ones.
    if (!windows.empty())
        snapshot.quotas =
            ObservedValue<std::vector<usage::QuotaWindow>>{std::move(windows), quota_provenance};
    snapshot.account = read_account(raw, now);
    snapshot.token_usage = read_token_usage(raw, now);
    snapshot.credits = read_credits(raw, set, quota_provenance);
    // Needs both accepted usage data and a flag that is explicitly true; a missing flag compares
    // unequal to true and counts as unavailable.
    snapshot.token_usage_status = usage::TokenUsageStatus{
        .available = snapshot.token_usage.has_value() && bool_member(raw, "accountUsageAvailable") == true,
        .last_success_at = count_member(raw, "accountUsageLastSuccessAt"),
    };
    if (auto error = text_member(raw, "codexError"))
        snapshot.warnings.push_back(std::move(*error));
    return snapshot;
}

usage::ProviderSnapshot mark_cached_snapshot(usage::ProviderSnapshot snapshot, std::uint64_t now) {
    // An age equal to the limit still passes unchanged. The saturating subtraction gives an age of
    // zero when collected_at lies after now, as it can when the clock is set back.
    if (platform::saturating_sub(now, snapshot.collected_at) <= kCodexCachedSnapshotStaleSeconds)
        return snapshot;
    // The token figures themselves stay in the snapshot; only their availability is withdrawn.
    if (snapshot.token_usage_status)
        snapshot.token_usage_status->available = false;
    snapshot.warnings.emplace_back(kCodexOutOfDateWarning);
    return snapshot;
}

}  // namespace kestrelon::engine
