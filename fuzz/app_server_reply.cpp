// One app-server reply through every public reader that takes one, in the order a Codex collection
// uses them: the reset-credit cache over an "account/rateLimits/read" reply (twice, and once more
// for a failed request, so the stored list is served), the plan members written into an
// "account/read" reply, the raw collection built from both, its snapshot and the cached read of it.
// The input is also tried as a raw collection of its own and as the bare rate-limit reply. It is
// read as the client reads every app-server line, through the depth-limited reader, since no
// reply reaches these readers any other way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "kestrelon/engine/codex_account_identity.hpp"
#include "kestrelon/engine/codex_raw.hpp"
#include "kestrelon/engine/codex_snapshot.hpp"
#include "kestrelon/engine/reset_credit_cache.hpp"
#include "kestrelon/usage/json_reader.hpp"
#include "kestrelon/usage/records.hpp"

namespace {

using namespace kestrelon::engine;
using nlohmann::json;

constexpr std::uint64_t kNow = 1'767'225'600;

// Each reader gets its own parse of the text rather than a copy of one value: copying is the
// code's business, and a copy made here would try the harness instead.
json reply(std::string_view text) {
    return kestrelon::usage::parse_outside_json(text).value_or(nullptr);
}

const json* member(const json* value, const char* key) {
    if (value == nullptr || !value->is_object())
        return nullptr;
    const auto found = value->find(key);
    return found == value->end() ? nullptr : &*found;
}

void read_rate_limit_reply(const json& value) {
    const json& set = choose_codex_rate_limit_set(value);
    (void)rate_limit_window_to_quota(set, Authoritative::Yes, kNow);
    (void)rate_limit_window_to_quota(set, Authoritative::No, kNow);
    if (const json* entries = member(member(&value, "rateLimitResetCredits"), "credits")) {
        (void)filter_reset_credits(*entries, kNow);
        if (entries->is_array())
            for (const auto& entry : *entries)
                (void)parse_reset_credit(entry);
    }
    if (const json* balance = member(member(&set, "credits"), "balance"); balance && balance->is_string())
        (void)parse_balance_text(balance->get_ref<const std::string&>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = kestrelon::fuzz::as_text(data, size);
    if (!kestrelon::usage::parse_outside_json(text))
        return -1;

    const std::optional<CodexAccountIdentity> identity = CodexAccountIdentity{"acct-1", "user-1"};
    ResetCreditCache cache;
    json first = reply(text);
    apply_reset_credit_cache(cache, identity, first, kNow);
    json second = reply(text);
    apply_reset_credit_cache(cache, identity, second, kNow + 60);
    json failed = nullptr;
    apply_reset_credit_cache(cache, identity, failed, kNow + 120);

    json account = reply(text);
    write_plan_members(account, CodexPlanMembers{"plus", kNow, true});

    CodexRawCollection raw;
    raw.rate_limits = std::move(second);
    raw.rate_limits_source = "app_server";
    raw.account = std::move(account);
    raw.account_source = "app_server";
    raw.account_usage = reply(text);
    raw.account_usage_available = true;
    raw.account_usage_last_success_at = kNow;
    raw.warnings.push_back("rate limits: fuzzed");
    json collection = json(raw);
    collection["collectedAt"] = kNow;
    auto snapshot = assemble_codex_snapshot(collection, kNow);
    (void)json(mark_cached_snapshot(snapshot, kNow + 3600));
    (void)json(snapshot);

    const json whole = reply(text);
    (void)json(assemble_codex_snapshot(whole, kNow));
    read_rate_limit_reply(whole);
    (void)account_usage_source(whole);
    return 0;
}
