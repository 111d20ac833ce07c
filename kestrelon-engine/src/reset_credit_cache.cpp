/*
 * Remembers the reset credit count and credit list of one account and uses them to complete a rate
 * limit reply that lacks them. apply_reset_credit_cache does both jobs in one pass: it first drops
 * what belongs to another account, then updates the cache from the reply and rewrites the reply in
 * place. Count and list have separate observation times, so either can go stale before the other.
 * The detailsStatus written to the reply tells where its list stands.
 */
#include "kestrelon/engine/reset_credit_cache.hpp"

#include <algorithm>

#include "codex_json.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::engine {

using nlohmann::json;

namespace {

// An absent, null or blank status counts as available, and so does " Available "; another word, or
// a value that is not a string, does not.
bool status_passes(const json* status) {
    if (status == nullptr || status->is_null())
        return true;
    if (!status->is_string())
        return false;
    auto trimmed = platform::utf8::trim_white_space(status->get_ref<const std::string&>());
    return trimmed.empty() || platform::ascii::iequals(trimmed, "available");
}

// An age of exactly kResetCreditCacheSeconds is still fresh. If the clock has stepped back behind
// the observation, the subtraction stops at zero and the count stays fresh.
bool count_is_fresh(const ResetCreditCache& cache, std::uint64_t now) {
    return cache.count_valid &&
           platform::saturating_sub(now, cache.count_observed_at) <= kResetCreditCacheSeconds;
}

bool details_usable_for(const ResetCreditCache& cache, std::uint64_t count, std::uint64_t now) {
    return cache.details && cache.details_available_count == count &&
           platform::saturating_sub(now, cache.details_observed_at) <= kResetCreditCacheSeconds;
}

// Dereferences the list, so details_usable_for must have passed first. Credits can expire while
// stored, and a single expired one rules out the whole list, which would no longer match its
// count.
bool all_details_available(const ResetCreditCache& cache, std::uint64_t now) {
    return std::all_of(cache.details->begin(), cache.details->end(),
                       [now](const json& entry) { return reset_credit_is_available(entry, now); });
}

void forget_count_and_details(ResetCreditCache& cache) {
    cache.count_valid = false;
    cache.details.reset();
}

// A failed reply: the stored count (and list, when it still holds) stands in for the reply's
// rateLimitResetCredits while the count is fresh. The cache itself is left as it is.
void fill_failed_reply(ResetCreditCache& cache, json& rate_limits, std::uint64_t now) {
    // With a stale count the reply stays null, so the caller sees no rateLimitResetCredits at all.
    if (!count_is_fresh(cache, now)) {
        forget_count_and_details(cache);
        return;
    }
    json reset = json::object();
    reset["availableCount"] = cache.available_count;
    reset["credits"] = nullptr;
    reset["detailsStatus"] = "unavailable";
    reset["detailsObservedAt"] = cache.count_observed_at;
    if (details_usable_for(cache, cache.available_count, now) && all_details_available(cache, now)) {
        reset["credits"] = json(*cache.details);
        reset["detailsStatus"] = "cached";
        reset["detailsObservedAt"] = cache.details_observed_at;
    }
    rate_limits = json{{"rateLimitResetCredits", std::move(reset)}};
}

}  // namespace

bool reset_credit_is_available(const json& entry, std::uint64_t now) {
    if (!entry.is_object())
        return false;
    if (!status_passes(codex_json::member(entry, "status")))
        return false;
    // A missing expiresAt makes the entry unavailable, while an explicit null means it does not
    // expire. With now at 1000, an expiry of 1000 is already over and 1001 still counts.
    const json* expires_at = codex_json::member(entry, "expiresAt");
    if (expires_at == nullptr)
        return false;
    if (expires_at->is_null())
        return true;
    auto when = codex_json::as_count(expires_at);
    return when && *when > now;
}

std::vector<json> filter_reset_credits(const json& entries, std::uint64_t now) {
    std::vector<json> available;
    if (!entries.is_array())
        return available;
    for (const auto& entry : entries)
        if (reset_credit_is_available(entry, now))
            available.push_back(entry);
    return available;
}

void apply_reset_credit_cache(ResetCreditCache& cache,
                              const std::optional<CodexAccountIdentity>& account_identity, json& rate_limits,
                              std::uint64_t now) {
    // The cache never serves a second account, and never serves while no account is known.
    if (!cache.identity || !account_identity || *cache.identity != *account_identity)
        forget_count_and_details(cache);
    // Taken over even when empty: count_valid then stays false below, and the next call forgets
    // the cache again.
    cache.identity = account_identity;

    if (rate_limits.is_null()) {
        fill_failed_reply(cache, rate_limits, now);
        return;
    }

    json* reset = rate_limits.is_object() && rate_limits.contains("rateLimitResetCredits")
                      ? &rate_limits["rateLimitResetCredits"]
                      : nullptr;
    // A reply that arrived without this object is not treated as a failed one: nothing is filled
    // in and the stored values go.
    if (reset == nullptr || !reset->is_object()) {
        forget_count_and_details(cache);
        return;
    }

    auto count = codex_json::count_member(*reset, "availableCount");
    cache.count_valid = count && *count > 0 && cache.identity.has_value();
    if (cache.count_valid) {
        cache.available_count = *count;
        cache.count_observed_at = now;
    }
    if (!count || *count == 0) {
        cache.details.reset();
        return;
    }

    bool stored_list_usable = details_usable_for(cache, *count, now);
    if (!stored_list_usable)
        cache.details.reset();

    const json* credits = codex_json::member(*reset, "credits");
    if (credits != nullptr && credits->is_array()) {
        auto usable = filter_reset_credits(*credits, now);
        // With a count of 3, three usable entries are "current" and get stored; two, or four, are
        // "partial" and drop the stored list. Without a known account a complete list is still
        // "current" but is not stored.
        bool complete = usable.size() == *count;
        if (complete && cache.identity) {
            cache.details = std::move(usable);
            cache.details_available_count = *count;
            cache.details_observed_at = now;
        } else {
            cache.details.reset();
        }
        // The reply's own list stays as it came, unusable entries included.
        (*reset)["detailsStatus"] = complete ? "current" : "partial";
        (*reset)["detailsObservedAt"] = now;
        return;
    }
    // Serving the stored list keeps its old observation time, so repeated use does not prolong its
    // life.
    if ((credits == nullptr || credits->is_null()) && stored_list_usable &&
        all_details_available(cache, now)) {
        (*reset)["credits"] = json(*cache.details);
        (*reset)["detailsStatus"] = "cached";
        (*reset)["detailsObservedAt"] = cache.details_observed_at;
        return;
    }
    cache.details.reset();
    (*reset)["detailsStatus"] = "unavailable";
}

}  // namespace kestrelon::engine
