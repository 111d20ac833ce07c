/*
 * Reports how the status line integration stands by combining the settings, the preferences, the
 * capture cache and the usage-probe cache. status_line_status gathers the facts,
 * decide_quota_state turns them into one state by fixed precedence, and status_line_status_json
 * lays the result out for output. Failing to find the location or read the settings ends the call
 * with an error, while trouble with the preferences or the capture cache is collected as text and
 * still yields a status. Installing and automatic enabling act on the flags returned here.
 */
#include "kestrelon/claude_code/status_line_status.hpp"

#include "kestrelon/claude_code/config_location.hpp"
#include "kestrelon/claude_code/integration_preferences.hpp"
#include "kestrelon/claude_code/json_file.hpp"
#include "kestrelon/claude_code/status_line_capture.hpp"
#include "kestrelon/claude_code/usage_cache.hpp"
#include "settings_file.hpp"

namespace kestrelon::claude_code {

using nlohmann::json;

namespace {

// Without any capture after this long the installed status line has run without Claude Code
// passing rate limits, so the plan does not provide them.
constexpr std::uint64_t kFirstCaptureGraceSeconds = 299;

// An absent value becomes an explicit null, so its key still appears in the status object.
template <typename T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// A fresh usage-probe result, unless the user switched collection off. Any trouble with the file
// just means there is none.
std::optional<CachedUsage> fresh_probe(const ClaudeConfigLocation& location, bool disabled,
                                       std::uint64_t now) {
    if (disabled)
        return std::nullopt;
    const auto path = location.directory / kUsageCacheFileName;
    if (!names_file(path))
        return std::nullopt;
    auto usage = read_usage_cache_file(path);
    // A file that reads well still counts as none once its windows are no longer fresh at `now`.
    if (!usage || !fresh_quota_windows(usage->windows, usage->observed_at, now, "claude_cli_usage"))
        return std::nullopt;
    return std::move(*usage);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        // Tests the output, not the position, so empty leading parts bring no separator: "a" and
        // "b" with "; " give "a; b", while "" and "b" give just "b".
        if (!out.empty())
            out += separator;
        out += part;
    }
    return out;
}

}  // namespace

std::string_view quota_state_word(QuotaState state) {
    switch (state) {
        case QuotaState::Available:
            return "available";
        case QuotaState::Error:
            return "error";
        case QuotaState::WaitingForSession:
            return "waiting_for_session";
        case QuotaState::PlanNotProvided:
            return "plan_not_provided";
        case QuotaState::WaitingForQuota:
            return "waiting_for_quota";
        case QuotaState::Disabled:
            return "disabled";
        case QuotaState::PathConfirmationRequired:
            return "path_confirmation_required";
        case QuotaState::StatusLineConfirmationRequired:
            return "status_line_confirmation_required";
        case QuotaState::ReadyToEnable:
            return "ready_to_enable";
    }
    // Reached only if `state` holds a value with no case above.
    return "error";
}

// The first matching test wins, so the order of the tests is the precedence. A fresh probe
// outranks even recorded problems, and the last four outcomes are possible only when our entry is
// not installed.
QuotaState decide_quota_state(const QuotaStateFacts& facts) {
    if (facts.probe_fresh)
        return QuotaState::Available;
    if (facts.has_problems)
        return QuotaState::Error;
    if (facts.installed) {
        // An unreadable cache has already led to Error through has_problems, so null here means
        // there is no cache file yet.
        if (facts.cache == nullptr)
            return QuotaState::WaitingForSession;
        if (facts.capture_fresh)
            return QuotaState::Available;
        if (facts.cache->saw_api_response)
            return QuotaState::PlanNotProvided;
        if (facts.cache->capture_count != 0)
            return QuotaState::WaitingForQuota;
        // Zero means no first capture time was recorded; the latest capture time then stands in
        // for it.
        const auto first =
            facts.cache->first_captured_at != 0 ? facts.cache->first_captured_at : facts.cache->captured_at;
        // With a first capture at 1000, 1299 gives 299 and still waits, while 1300 gives 300 and
        // ends the wait. If the clock is behind the capture, the difference stays at 0 instead of
        // wrapping to a huge number.
        if (platform::saturating_sub(facts.now, first) > kFirstCaptureGraceSeconds)
            return QuotaState::PlanNotProvided;
        return QuotaState::WaitingForQuota;
    }
    if (facts.explicitly_disabled)
        return QuotaState::Disabled;
    if (facts.config_ambiguous)
        return QuotaState::PathConfirmationRequired;
    if (facts.has_existing_status_line)
        return QuotaState::StatusLineConfirmationRequired;
    return QuotaState::ReadyToEnable;
}

json status_line_status_json(const ClaudeStatusLineStatus& status) {
    return json{
        {"installed", status.installed},
        {"hasExistingStatusLine", status.has_existing_status_line},
        {"settingsPath", status.settings_path},
        {"cachePath", status.cache_path},
        {"quotaState", quota_state_word(status.quota_state)},
        {"quotaAvailable", status.quota_available},
        {"lastCapturedAt", or_null(status.last_captured_at)},
        {"claudeVersion", or_null(status.claude_version)},
        {"configSource", status.config_source},
        {"configAmbiguous", status.config_ambiguous},
        {"configCandidates", status.config_candidates},
        {"autoEnableAllowed", status.auto_enable_allowed},
        {"explicitlyDisabled", status.explicitly_disabled},
        {"lastError", or_null(status.last_error)},
    };
}

// Looks for our argument anywhere in the command, whatever the program path or quoting. An entry
// naming an older path is therefore still ours, and installing over it updates the command without
// backing it up as the user's. The string check must come first, because get_ref throws on another
// type.
bool is_own_status_line(const nlohmann::ordered_json& value) {
    if (!value.is_object())
        return false;
    auto command = value.find("command");
    return command != value.end() && command->is_string() &&
           command->get_ref<const std::string&>().find(kCaptureArgument) != std::string::npos;
}

usage::ProviderResult<ClaudeStatusLineStatus> status_line_status(const platform::Environment& environment,
                                                                 const platform::Clock& clock) {
    auto location = detail::require_config_location(environment);
    if (!location)
        return std::unexpected(location.error());
    const auto settings_path = location->directory / kSettingsFileName;
    const auto cache_path = status_cache_path(environment, *location);

    auto settings = detail::read_settings(settings_path);
    if (!settings)
        return std::unexpected(settings.error());

    ClaudeStatusLineStatus status;
    if (settings->is_object()) {
        // A null entry counts as no entry, so both flags stay unset by it.
        if (auto entry = settings->find("statusLine"); entry != settings->end() && !entry->is_null()) {
            status.installed = is_own_status_line(*entry);
            status.has_existing_status_line = !status.installed;
        }
    }

    std::vector<std::string> problems;
    // A failed read adds a problem, which also keeps auto_enable_allowed false below: a choice to
    // disable that cannot be read is not overridden.
    if (auto preferences = read_integration_preferences(location->directory))
        status.explicitly_disabled = preferences->quota_collection_disabled;
    else
        problems.push_back(usage::provider_error_display(preferences.error()));

    std::optional<ClaudeStatusCache> cache;
    // A missing cache is normal before the first capture and is not a problem.
    if (names_file(cache_path)) {
        if (auto read = read_status_cache(cache_path))
            cache = std::move(*read);
        else
            problems.push_back(usage::provider_error_display(read.error()));
    }

    const auto now = clock.unix_seconds();
    // Needs the preference read above, since a disabled collection ignores the probe.
    const auto probe = fresh_probe(*location, status.explicitly_disabled, now);
    const bool capture_fresh = cache && status_capture_quota_windows(*cache, now).has_value();

    // Independent of quota_state: with a fresh capture but unreadable preferences this is true
    // while the state is Error.
    status.quota_available = probe.has_value() || capture_fresh;
    status.quota_state = decide_quota_state(QuotaStateFacts{
        .probe_fresh = probe.has_value(),
        .has_problems = !problems.empty(),
        .installed = status.installed,
        .cache = cache ? &*cache : nullptr,
        .capture_fresh = capture_fresh,
        .now = now,
        .explicitly_disabled = status.explicitly_disabled,
        .config_ambiguous = location->ambiguous,
        .has_existing_status_line = status.has_existing_status_line,
    });
    // The probe's time takes precedence, even over a later capture.
    if (probe)
        status.last_captured_at = probe->observed_at;
    else if (cache)
        status.last_captured_at = cache->captured_at;
    if (cache)
        status.claude_version = cache->claude_version;
    if (!problems.empty())
        status.last_error = joined(problems, "; ");

    status.settings_path = path_text(settings_path);
    status.cache_path = path_text(cache_path);
    status.config_source = std::string(config_source_label(location->source));
    status.config_ambiguous = location->ambiguous;
    for (const auto& candidate : location->candidates)
        status.config_candidates.push_back(path_text(candidate));
    // `installed` plays no part here, which is why auto_enable_status_line tests it separately.
    status.auto_enable_allowed = !status.config_ambiguous && !status.explicitly_disabled &&
                                 !status.has_existing_status_line && problems.empty();
    return status;
}

}  // namespace kestrelon::claude_code
