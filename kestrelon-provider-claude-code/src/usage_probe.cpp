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
#include "kestrelon/platform/ascii.hpp"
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
    if (!a.email || !b.email || !platform::ascii::iequals(*a.email, *b.email))
        return false;
    return a.organization == b.organization;
}

bool claude_identity_changed(const AccountIdentity& a, const AccountIdentity& b) {
    if (a.email && b.email && !platform::ascii::iequals(*a.email, *b.email))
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

namespace {

// What one probe gave: the usage it read, or why it failed and the warning that says so.
struct ProbeAttempt {
    std::optional<CachedUsage> completed;
    std::optional<ProbeFailure> failed;
    std::string warning;
};

// One run of the probe over the state kept between runs, step by step.
class ProbeRun {
public:
    ProbeRun(UsageProbeState& state, const UsageProbeRequest& request, const UsageProbeSeams& seams,
             std::vector<std::string>& warnings)
        : state_(state),
          request_(request),
          seams_(seams),
          environment_(seams.environment),
          warnings_(warnings),
          now_(seams.clock.unix_seconds()),
          identity_(identity_of(request.auth_status)) {}

    std::optional<QuotaWindowsObservation> run() {
        if (!logged_in_and_switched_on())
            return std::nullopt;
        forget_another_accounts_result();
        take_result_left_in_file();
        const auto monotonic_now = seams_.clock.monotonic_now();
        const bool due = probe_due(monotonic_now, cached_reset_passed());
        if (due) {
            state_.last_probe_at = monotonic_now;
            state_.last_probe_unix = now_;
        }
        if (due && request_.cli_path) {
            const auto directory = usage_probe_directory(environment_);
            auto attempt = probe(directory);
            if (attempt.failed)
                after_failure(*attempt.failed, std::move(attempt.warning), directory);
            else if (attempt.completed && !keep_completed(std::move(*attempt.completed)))
                return std::nullopt;
        }
        return choose_windows();
    }

private:
    // The CLI is logged in and the user has not switched quota collection off; when it is not, the
    // cached result goes.
    bool logged_in_and_switched_on() {
        bool collection_disabled = false;
        if (auto location = resolve_claude_config_dir(environment_)) {
            if (auto preferences = read_integration_preferences(location->directory))
                collection_disabled = preferences->quota_collection_disabled;
        }
        const bool is_logged_in = logged_in(request_.auth_status);
        if (is_logged_in && !collection_disabled)
            return true;
        remove_usage_cache(state_, environment_);
        if (!is_logged_in)
            warnings_.push_back("Claude quotas unavailable: native CLI is not logged in");
        return false;
    }

    // Another account than the one the cached result belongs to.
    void forget_another_accounts_result() {
        if (state_.probe_cached_usage && state_.probe_cached_usage->identity && identity_ &&
            !same_claude_identity(*state_.probe_cached_usage->identity, *identity_)) {
            remove_usage_cache(state_, environment_);
            state_.last_probe_at.reset();
        }
    }

    // A result a previous run of the program left in the file.
    void take_result_left_in_file() {
        if (state_.probe_cached_usage || state_.usage_cache_cleared)
            return;
        if (auto path = usage_cache_path(environment_)) {
            if (auto cached = read_usage_cache_file(*path)) {
                const bool fresh =
                    cached->observed_at != 0 && cached->observed_at <= now_ + kFutureTolerance &&
                    platform::saturating_sub(now_, cached->observed_at) <= kFreshObservationSeconds;
                if (fresh && both_same(cached->identity, identity_))
                    state_.probe_cached_usage = std::move(*cached);
            }
        }
    }

    // A cached window's reset time has passed since the last probe began.
    bool cached_reset_passed() const {
        bool reset_passed = false;
        if (state_.probe_cached_usage) {
            for (const auto& window : state_.probe_cached_usage->windows) {
                if (window.resets_at && state_.last_probe_unix < *window.resets_at &&
                    *window.resets_at <= now_)
                    reset_passed = true;
            }
        }
        return reset_passed;
    }

    bool probe_due(TimePoint monotonic_now, bool reset_passed) const {
        if (request_.probe_allowed != ProbeAllowed::Yes)
            return false;
        if (state_.next_probe_allowed_at && monotonic_now < *state_.next_probe_allowed_at)
            return false;
        if (request_.force == ForceProbe::Yes || !state_.last_probe_at)
            return true;
        const auto elapsed = monotonic_now > *state_.last_probe_at
                                 ? monotonic_now - *state_.last_probe_at
                                 : std::chrono::steady_clock::duration::zero();
        const auto limit = state_.probe_failures == 0 ? state_.quota_refresh_interval : state_.probe_backoff;
        return elapsed >= limit || (reset_passed && state_.probe_failures == 0);
    }

    // The probe itself, in its private folder.
    ProbeAttempt probe(const std::optional<fs::path>& directory) {
        ProbeAttempt attempt;
        if (!directory || !make_private_directory(*directory)) {
            attempt.failed = ProbeFailure{.message = "Cannot create Claude usage probe directory"};
            attempt.warning = attempt.failed->message;
            return attempt;
        }
        const auto started = std::chrono::steady_clock::now();
        UsageScreenProgress progress;
        std::optional<LaunchFailure> launch_failure;
        auto result = probe_once(*request_.cli_path, *directory, seams_, progress, launch_failure);
        if (result) {
            attempt.completed = std::move(*result);
        } else if (launch_failure) {
            attempt.failed = std::move(result.error());
            attempt.warning = attempt.failed->message;
        } else {
            attempt.failed = std::move(result.error());
            attempt.warning = screen_failure_warning(*attempt.failed, progress, started);
            if (attempt.failed->quotas_unavailable)
                remove_usage_cache(state_, environment_);
        }
        return attempt;
    }

    // A failed screen session's warning names how far it got and how long it took.
    static std::string screen_failure_warning(const ProbeFailure& failed, const UsageScreenProgress& progress,
                                              TimePoint started) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        const char* phase = progress.status_submitted_at ? "account_status"
                            : progress.usage_submitted   ? "usage"
                                                         : "startup";
        return failed.message + "; phase=" + phase +
               "; usageCommandSent=" + (progress.usage_submitted ? "true" : "false") +
               "; elapsedMs=" + std::to_string(elapsed.count());
    }

    void after_failure(const ProbeFailure& failed, std::string warning,
                       const std::optional<fs::path>& directory) {
        count_failure(state_);
        if (failed.retry_after_seconds) {
            state_.next_probe_allowed_at =
                saturating_after(seams_.clock.monotonic_now(), *failed.retry_after_seconds);
            state_.probe_backoff = std::max(state_.probe_backoff, clamp_seconds(*failed.retry_after_seconds));
        } else {
            state_.next_probe_allowed_at.reset();
        }
        warnings_.push_back(std::move(warning));
        warnings_.push_back(context_line(request_, seams_, directory));
    }

    // Was it still the same account after the screen session? Asks the CLI again and keeps its
    // answer for the provider.
    bool account_changed_during(const CachedUsage& completed,
                                std::optional<AccountIdentity>& identity_after) {
        auto after = claude_auth_status(seams_.runner, environment_, *request_.cli_path);
        std::optional<nlohmann::json> after_json;
        if (after)
            after_json = std::move(*after);
        state_.cached_auth_status.emplace(seams_.clock.monotonic_now(), after_json);
        identity_after = identity_of(after_json);
        if (identity_ && identity_after && claude_identity_changed(*identity_, *identity_after))
            return true;
        if (after_json && after_json->is_object() && after_json->contains("loggedIn") &&
            (*after_json)["loggedIn"].is_boolean() && !(*after_json)["loggedIn"].get<bool>())
            return true;
        return identity_ && completed.identity && claude_identity_changed(*identity_, *completed.identity);
    }

    // After a completed screen session: the result is kept, and written for the next run of the
    // program, unless the account changed meanwhile (false then).
    bool keep_completed(CachedUsage completed) {
        std::optional<AccountIdentity> identity_after;
        if (account_changed_during(completed, identity_after)) {
            remove_usage_cache(state_, environment_);
            count_failure(state_);
            state_.next_probe_allowed_at.reset();
            warnings_.push_back("Claude quotas unavailable: account changed during query");
            return false;
        }
        if (identity_after)
            completed.identity = identity_after;
        if (completed.identity) {
            if (auto path = usage_cache_path(environment_))
                (void)write_usage_cache_file(*path, completed);
        }
        state_.probe_cached_usage = std::move(completed);
        state_.usage_cache_cleared = false;
        state_.probe_failures = 0;
        state_.probe_backoff = 0s;
        state_.next_probe_allowed_at.reset();
        return true;
    }

    std::optional<QuotaWindowsObservation> choose_windows() {
        const std::uint64_t now_again = seams_.clock.unix_seconds();
        if (state_.probe_cached_usage &&
            (both_same(state_.probe_cached_usage->identity, identity_) || state_.probe_failures == 0)) {
            if (auto fresh = fresh_quota_windows(state_.probe_cached_usage->windows,
                                                 state_.probe_cached_usage->observed_at, now_again,
                                                 "claude_cli_usage")) {
                if (state_.probe_failures != 0)
                    warnings_.push_back(
                        "Claude quotas cached: last query failed; original observation time retained");
                return fresh;
            }
        }
        if (state_.usage_cache_cleared && state_.probe_failures != 0) {
            warnings_.push_back(
                "Claude quotas unavailable: native login or subscription context must be refreshed");
            return std::nullopt;
        }
        if (request_.status_cache && request_.status_cache->account_identity &&
            both_same(request_.status_cache->account_identity, identity_)) {
            if (auto captured = status_capture_quota_windows(*request_.status_cache, now_again))
                return captured;
        }
        warnings_.push_back("Claude quotas unavailable: no current subscription quota sample");
        return std::nullopt;
    }

    UsageProbeState& state_;
    const UsageProbeRequest& request_;
    const UsageProbeSeams& seams_;
    const platform::Environment& environment_;
    std::vector<std::string>& warnings_;
    const std::uint64_t now_;
    const std::optional<AccountIdentity> identity_;
};

}  // namespace

std::optional<QuotaWindowsObservation> run_usage_probe(UsageProbeState& state,
                                                       const UsageProbeRequest& request,
                                                       const UsageProbeSeams& seams,
                                                       std::vector<std::string>& warnings) {
    return ProbeRun(state, request, seams, warnings).run();
}

}  // namespace kestrelon::claude_code
