#include "kestrelon/claude_code/usage_probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <system_error>

#include "kestrelon/claude_code/claude_cli.hpp"
#include "kestrelon/claude_code/config_location.hpp"
#include "kestrelon/claude_code/integration_preferences.hpp"
#include "kestrelon/claude_code/probe_outcome.hpp"
#include "kestrelon/claude_code/usage_screen_session.hpp"
#include "kestrelon/platform/pseudo_terminal.hpp"

namespace kestrelon::claude_code {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A killed child is reaped at once unless the kernel holds it; we would rather go on than hang.
constexpr auto kReapLimit = 5s;
// A cached result read from the file may be this far ahead of our clock.
constexpr std::uint64_t kFutureTolerance = 5;

// The settings the CLI runs with during a probe: no remote control, no hooks of the user's, and no
// status line (ours would record the probe's session as the user's).
constexpr std::string_view kProbeSettings =
    R"({"remoteControlAtStartup":false,"disableAllHooks":true,"statusLine":{"type":"command","command":""}})";

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::optional<AccountIdentity> identity_of(const std::optional<nlohmann::json>& auth_status) {
    if (!auth_status)
        return std::nullopt;
    return account_identity_from_json(*auth_status);
}

bool both_same(const std::optional<AccountIdentity>& a, const std::optional<AccountIdentity>& b) {
    return a && b && same_claude_identity(*a, *b);
}

// "loggedIn" false only when the auth status says so in as many words.
bool logged_in(const std::optional<nlohmann::json>& auth_status) {
    if (!auth_status || !auth_status->is_object())
        return true;
    auto found = auth_status->find("loggedIn");
    return found == auth_status->end() || !found->is_boolean() || found->get<bool>();
}

TimePoint saturating_after(TimePoint now, std::uint64_t seconds) {
    using Duration = TimePoint::duration;
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max() - now).count();
    if (seconds >= static_cast<std::uint64_t>(room))
        return TimePoint::max();
    return now +
           std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

std::chrono::seconds clamp_seconds(std::uint64_t seconds) {
    constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) * 1000;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
}

void count_failure(UsageProbeState& state) {
    if (state.probe_failures < std::numeric_limits<std::uint32_t>::max())
        ++state.probe_failures;
    state.probe_backoff = state.probe_failures == 1 ? 60s : state.probe_failures == 2 ? 120s : 300s;
}

// Makes each missing folder of `path` private to us; an existing last folder is made private too,
// since the CLI keeps its session there.
bool make_private_directory(const fs::path& path) {
    std::error_code error;
    fs::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    if (!fs::is_directory(path, error))
        return false;
    return ::chmod(path.c_str(), 0700) == 0;
}

std::map<std::string, std::string> probe_environment(const platform::Environment& environment) {
    auto variables = environment.variables();
    variables["DISABLE_AUTOUPDATER"] = "1";
    variables["TERM"] = "xterm-256color";
    if (auto folder = environment.get("KESTRELON_CLAUDE_CONFIG_DIR"))
        variables["CLAUDE_CONFIG_DIR"] = *folder;
    return variables;
}

std::string context_line(const UsageProbeRequest& request, const UsageProbeSeams& seams,
                         const std::optional<fs::path>& probe_directory) {
    const auto& environment = seams.environment;
    const std::string cli = request.cli_path ? path_text(*request.cli_path) : std::string("unknown");
    std::string version = "unknown";
    if (request.cli_path) {
        if (auto answered = claude_version(seams.runner, environment, *request.cli_path))
            version = *answered;
    }
    std::string config = "unknown";
    if (auto location = resolve_claude_config_dir(environment))
        config =
            path_text(location->directory) + " (" + std::string(config_source_label(location->source)) + ")";
    const std::string probe = probe_directory ? path_text(*probe_directory) : std::string("unknown");
    return "Claude usage probe context: cliPath=" + redact_probe_output(cli, environment) +
           "; cliVersion=" + redact_probe_output(version, environment) +
           "; configDirectory=" + redact_probe_output(config, environment) +
           "; probeDirectory=" + redact_probe_output(probe, environment);
}

struct LaunchFailure {
    std::string message;
};

// Starts the CLI for one probe and runs the screen session; the child is ended and reaped, and
// the terminal closed, before this returns.
std::expected<CachedUsage, ProbeFailure> probe_once(const fs::path& cli_path, const fs::path& directory,
                                                    const UsageProbeSeams& seams,
                                                    UsageScreenProgress& progress,
                                                    std::optional<LaunchFailure>& launch_failure) {
    platform::TerminalCommand command;
    command.program = cli_path;
    command.arguments = {"--tools", "",           "--strict-mcp-config",      "--setting-sources",
                         "user",    "--settings", std::string(kProbeSettings)};
    command.environment = probe_environment(seams.environment);
    command.working_directory = directory;
    command.size = kUsageTerminalSize;
    auto terminal = platform::PseudoTerminal::create(command);
    if (!terminal) {
        // Opening the terminal and starting the program are one step here; a program that cannot
        // be run is by far the likelier cause.
        launch_failure = LaunchFailure{"Cannot start Claude usage probe"};
        return std::unexpected(ProbeFailure{.message = launch_failure->message});
    }
    auto result = drive_usage_screen(*terminal, seams.budget, progress, seams.clock, seams.environment);
    terminal->process().kill();
    (void)terminal->process().wait_for(kReapLimit);
    return result;
}

}  // namespace

bool same_claude_identity(const AccountIdentity& a, const AccountIdentity& b) {
    if (!a.email || !b.email || !equal_ignoring_ascii_case(*a.email, *b.email))
        return false;
    return a.organization == b.organization;
}

bool claude_identity_changed(const AccountIdentity& a, const AccountIdentity& b) {
    if (a.email && b.email && !equal_ignoring_ascii_case(*a.email, *b.email))
        return true;
    return a.organization && b.organization && *a.organization != *b.organization;
}

std::optional<fs::path> usage_probe_directory(const platform::Environment& environment) {
    if (auto state_home = environment.get_non_empty("XDG_STATE_HOME");
        state_home && state_home->starts_with('/'))
        return fs::path(*state_home) / "kestrelon" / "claude-usage-probe";
    if (auto home = home_folder(environment))
        return *home / ".local" / "state" / "kestrelon" / "claude-usage-probe";
    return std::nullopt;
}

void remove_usage_cache(UsageProbeState& state, const platform::Environment& environment) {
    state.probe_cached_usage.reset();
    state.usage_cache_cleared = true;
    if (auto path = usage_cache_path(environment))
        remove_usage_cache_file(*path);
}

std::optional<QuotaWindowsObservation> run_usage_probe(UsageProbeState& state,
                                                       const UsageProbeRequest& request,
                                                       const UsageProbeSeams& seams,
                                                       std::vector<std::string>& warnings) {
    const auto& environment = seams.environment;
    const std::uint64_t now = seams.clock.unix_seconds();
    const auto identity = identity_of(request.auth_status);

    // 1. Login and the user's switch.
    bool collection_disabled = false;
    if (auto location = resolve_claude_config_dir(environment)) {
        if (auto preferences = read_integration_preferences(location->directory))
            collection_disabled = preferences->quota_collection_disabled;
    }
    const bool is_logged_in = logged_in(request.auth_status);
    if (!is_logged_in || collection_disabled) {
        remove_usage_cache(state, environment);
        if (!is_logged_in)
            warnings.push_back("Claude quotas unavailable: native CLI is not logged in");
        return std::nullopt;
    }

    // 2. Another account than the one the cached result belongs to.
    if (state.probe_cached_usage && state.probe_cached_usage->identity && identity &&
        !same_claude_identity(*state.probe_cached_usage->identity, *identity)) {
        remove_usage_cache(state, environment);
        state.last_probe_at.reset();
    }

    // 3. A result a previous run of the program left in the file.
    if (!state.probe_cached_usage && !state.usage_cache_cleared) {
        if (auto path = usage_cache_path(environment)) {
            if (auto cached = read_usage_cache_file(*path)) {
                const bool fresh =
                    cached->observed_at != 0 && cached->observed_at <= now + kFutureTolerance &&
                    platform::saturating_sub(now, cached->observed_at) <= kFreshObservationSeconds;
                if (fresh && both_same(cached->identity, identity))
                    state.probe_cached_usage = std::move(*cached);
            }
        }
    }

    // 4. A cached window's reset time has passed since the last probe began.
    bool reset_passed = false;
    if (state.probe_cached_usage) {
        for (const auto& window : state.probe_cached_usage->windows) {
            if (window.resets_at && state.last_probe_unix < *window.resets_at && *window.resets_at <= now)
                reset_passed = true;
        }
    }

    // 5. Is a probe due?
    const auto monotonic_now = seams.clock.monotonic_now();
    bool due = false;
    if (request.probe_allowed == ProbeAllowed::Yes) {
        if (state.next_probe_allowed_at && monotonic_now < *state.next_probe_allowed_at) {
            due = false;
        } else if (request.force == ForceProbe::Yes || !state.last_probe_at) {
            due = true;
        } else {
            const auto elapsed = monotonic_now > *state.last_probe_at
                                     ? monotonic_now - *state.last_probe_at
                                     : std::chrono::steady_clock::duration::zero();
            const auto limit = state.probe_failures == 0 ? state.quota_refresh_interval : state.probe_backoff;
            due = elapsed >= limit || (reset_passed && state.probe_failures == 0);
        }
    }

    // 6 to 10. The probe itself.
    if (due) {
        state.last_probe_at = monotonic_now;
        state.last_probe_unix = now;
    }
    if (due && request.cli_path) {
        const auto directory = usage_probe_directory(environment);
        std::optional<ProbeFailure> failed;
        std::optional<std::string> warning;
        UsageScreenProgress progress;
        std::optional<CachedUsage> completed;
        if (!directory || !make_private_directory(*directory)) {
            failed = ProbeFailure{.message = "Cannot create Claude usage probe directory"};
            warning = failed->message;
        } else {
            const auto started = std::chrono::steady_clock::now();
            std::optional<LaunchFailure> launch_failure;
            auto result = probe_once(*request.cli_path, *directory, seams, progress, launch_failure);
            if (result) {
                completed = std::move(*result);
            } else if (launch_failure) {
                failed = std::move(result.error());
                warning = failed->message;
            } else {
                failed = std::move(result.error());
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started);
                const char* phase = progress.status_submitted_at ? "account_status"
                                    : progress.usage_submitted   ? "usage"
                                                                 : "startup";
                warning = failed->message + "; phase=" + phase +
                          "; usageCommandSent=" + (progress.usage_submitted ? "true" : "false") +
                          "; elapsedMs=" + std::to_string(elapsed.count());
                if (failed->quotas_unavailable)
                    remove_usage_cache(state, environment);
            }
        }

        if (failed) {
            // 9. After a failure.
            count_failure(state);
            if (failed->retry_after_seconds) {
                state.next_probe_allowed_at =
                    saturating_after(seams.clock.monotonic_now(), *failed->retry_after_seconds);
                state.probe_backoff =
                    std::max(state.probe_backoff, clamp_seconds(*failed->retry_after_seconds));
            } else {
                state.next_probe_allowed_at.reset();
            }
            warnings.push_back(*warning);
            warnings.push_back(context_line(request, seams, directory));
        } else if (completed) {
            // 10. After a completed screen session: was it still the same account?
            auto after = claude_auth_status(seams.runner, environment, *request.cli_path);
            std::optional<nlohmann::json> after_json;
            if (after)
                after_json = std::move(*after);
            state.cached_auth_status.emplace(seams.clock.monotonic_now(), after_json);
            const auto identity_after = identity_of(after_json);
            bool changed = false;
            if (identity && identity_after && claude_identity_changed(*identity, *identity_after))
                changed = true;
            else if (after_json && after_json->is_object() && after_json->contains("loggedIn") &&
                     (*after_json)["loggedIn"].is_boolean() && !(*after_json)["loggedIn"].get<bool>())
                changed = true;
            else if (identity && completed->identity &&
                     claude_identity_changed(*identity, *completed->identity))
                changed = true;
            if (changed) {
                remove_usage_cache(state, environment);
                count_failure(state);
                state.next_probe_allowed_at.reset();
                warnings.push_back("Claude quotas unavailable: account changed during query");
                return std::nullopt;
            }
            if (identity_after)
                completed->identity = identity_after;
            if (completed->identity) {
                if (auto path = usage_cache_path(environment))
                    (void)write_usage_cache_file(*path, *completed);
            }
            state.probe_cached_usage = std::move(*completed);
            state.usage_cache_cleared = false;
            state.probe_failures = 0;
            state.probe_backoff = 0s;
            state.next_probe_allowed_at.reset();
        }
    }

    // 11. Choosing the windows.
    const std::uint64_t now_again = seams.clock.unix_seconds();
    if (state.probe_cached_usage &&
        (both_same(state.probe_cached_usage->identity, identity) || state.probe_failures == 0)) {
        if (auto fresh =
                fresh_quota_windows(state.probe_cached_usage->windows, state.probe_cached_usage->observed_at,
                                    now_again, "claude_cli_usage")) {
            if (state.probe_failures != 0)
                warnings.push_back(
                    "Claude quotas cached: last query failed; original observation time retained");
            return fresh;
        }
    }
    if (state.usage_cache_cleared && state.probe_failures != 0) {
        warnings.push_back(
            "Claude quotas unavailable: native login or subscription context must be refreshed");
        return std::nullopt;
    }
    if (request.status_cache && request.status_cache->account_identity &&
        both_same(request.status_cache->account_identity, identity)) {
        if (auto captured = status_capture_quota_windows(*request.status_cache, now_again))
            return captured;
    }
    warnings.push_back("Claude quotas unavailable: no current subscription quota sample");
    return std::nullopt;
}

}  // namespace kestrelon::claude_code
