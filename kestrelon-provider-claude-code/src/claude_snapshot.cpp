#include "kestrelon/claude_code/claude_snapshot.hpp"

#include <array>

#include "kestrelon/claude_code/config_location.hpp"
#include "kestrelon/claude_code/json_file.hpp"
#include "kestrelon/claude_code/settings_edit.hpp"
#include "kestrelon/claude_code/status_line_capture.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/usage/json_pointer.hpp"
#include "settings_file.hpp"
#include "usage_text.hpp"

namespace kestrelon::claude_code {

using nlohmann::json;
using usage::ObservedValue;
using usage::ProviderAccount;

namespace {

constexpr std::array<std::string_view, 3> kEmailPointers{"/email", "/account/email", "/user/email"};
constexpr std::array<std::string_view, 5> kPlanPointers{"/planType", "/plan_type", "/subscriptionType",
                                                        "/subscription/type", "/account/planType"};

// The status line's refresh interval this program installs, in seconds.
constexpr std::uint64_t kStatusLineRefreshInterval = 60;

bool capture_holds_windows(const ClaudeStatusCache* capture) {
    return capture != nullptr && (capture->rate_limits.five_hour || capture->rate_limits.seven_day);
}

const json* member_of(const json* object, std::string_view key) {
    if (object == nullptr || !object->is_object())
        return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

bool is_own_entry(const json& entry) {
    if (!entry.is_object() || entry.empty())
        return false;
    const auto* command = member_of(&entry, "command");
    return command != nullptr && command->is_string() &&
           command->get_ref<const std::string&>().find(kCaptureArgument) != std::string::npos;
}

bool is_sixty(const json& value) {
    return value.is_number_unsigned() && value.get<std::uint64_t>() == kStatusLineRefreshInterval;
}

// Our own entry with a refresh interval other than 60.
bool needs_refresh_interval(const json& settings) {
    if (!settings.is_object())
        return false;
    const auto entry = settings.find("statusLine");
    if (entry == settings.end() || !is_own_entry(*entry))
        return false;
    const auto interval = entry->find("refreshInterval");
    return interval == entry->end() || !is_sixty(*interval);
}

}  // namespace

std::optional<ObservedValue<ProviderAccount>> claude_account(const AccountFacts& facts) {
    const json* auth = facts.auth_status;
    const bool auth_object = auth != nullptr && auth->is_object() && !auth->empty();
    const bool windows = capture_holds_windows(facts.capture);

    if (auth_object && facts.capture == nullptr) {
        const auto* logged_in = member_of(auth, "loggedIn");
        if (logged_in != nullptr && logged_in->is_boolean() && !logged_in->get<bool>())
            return std::nullopt;
    }

    std::string method;
    if (auth_object) {
        if (const auto* value = member_of(auth, "authMethod"); value != nullptr && value->is_string())
            method = platform::ascii::lower(value->get_ref<const std::string&>());
    }

    ProviderAccount account;
    if (method.find("oauth") != std::string::npos || method == "claude.ai" || method == "claudeai" || windows)
        account.account_type = std::string(kSubscriptionAccountType);
    else if (method.find("api") != std::string::npos)
        account.account_type = "api";
    else if (auth != nullptr)
        account.account_type = "claude_code";

    auto quality = usage::Quality::Derived;
    if (auth != nullptr) {
        account.email = usage::first_string_at(*auth, kEmailPointers);
        account.plan_type = usage::first_string_at(*auth, kPlanPointers);
        if (account.plan_type)
            quality = usage::Quality::Authoritative;
    }
    if (!account.plan_type && windows)
        account.plan_type = "subscription";
    if (!account.account_type && !account.email)
        return std::nullopt;
    if (facts.quotas_present) {
        account.account_type = std::string(kSubscriptionAccountType);
        if (!account.plan_type)
            account.plan_type = "subscription";
    }
    if (!account.email)
        account.email = facts.recent_probe_email;

    return ObservedValue<ProviderAccount>{
        .value = std::move(account),
        .provenance = {.source = usage::ProvenanceSource::named(usage::SourceKind::LocalAuth),
                       .scope = usage::Scope::Account,
                       .quality = quality,
                       .observed_at = facts.now},
    };
}

std::optional<std::string> recent_probe_email(const UsageProbeState& state, std::uint64_t now) {
    if (state.probe_failures != 0 || !state.probe_cached_usage)
        return std::nullopt;
    const auto& cached = *state.probe_cached_usage;
    if (!cached.identity || !cached.identity->email || cached.observed_at == 0)
        return std::nullopt;
    if (cached.observed_at > now + 5 || now - std::min(now, cached.observed_at) > kFreshObservationSeconds)
        return std::nullopt;
    return cached.identity->email;
}

void keep_status_line_refresh_interval(const platform::Environment& environment,
                                       std::vector<std::string>& warnings) {
    const auto location = resolve_claude_config_dir(environment);
    if (!location)
        return;
    const auto path = location->directory / kSettingsFileName;
    if (!names_file(path))
        return;
    // Nearly always the entry is fine or not ours, and then the file is only read.
    auto settings = read_json_file(path, kLargeJsonFileLimit);
    if (!settings) {
        warnings.push_back(usage::provider_error_display(settings.error()));
        return;
    }
    if (!needs_refresh_interval(*settings))
        return;
    auto edited = detail::edit_settings(
        path, [&](const detail::SettingsForEdit& read) -> usage::ProviderResult<std::optional<std::string>> {
            if (!needs_refresh_interval(json(read.value)))
                return std::nullopt;
            auto entry = read.value.at("statusLine");
            entry["refreshInterval"] = kStatusLineRefreshInterval;
            auto text = with_top_level_member(read.text(), "statusLine", entry);
            if (!text)
                return std::unexpected(usage::ProviderError{
                    usage::ProviderErrorKind::InvalidData,
                    "Claude settings " + path_text(path) + " cannot be edited in place"});
            return std::move(*text);
        });
    if (!edited)
        warnings.push_back(usage::provider_error_display(edited.error()));
}

}  // namespace kestrelon::claude_code
