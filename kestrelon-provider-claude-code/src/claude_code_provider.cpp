#include "kestrelon/claude_code/claude_code_provider.hpp"

#include <algorithm>
#include <system_error>

#include "kestrelon/claude_code/claude_cli.hpp"
#include "kestrelon/claude_code/claude_snapshot.hpp"
#include "kestrelon/claude_code/config_location.hpp"
#include "kestrelon/claude_code/json_file.hpp"
#include "kestrelon/claude_code/session_logs.hpp"
#include "kestrelon/claude_code/status_cache.hpp"

namespace kestrelon::claude_code {

namespace fs = std::filesystem;
using usage::ProviderError;
using usage::ProviderErrorKind;

namespace {

constexpr std::string_view kDisplayName = "Claude Code";
constexpr std::string_view kInstanceId = "default";
// How long a read-only snapshot trusts the CLI's last auth status.
constexpr std::chrono::seconds kAuthStatusLifetime{300};

bool names_folder(const std::optional<fs::path>& path) {
    std::error_code error;
    return path && fs::is_directory(*path, error);
}

bool names_file(const std::optional<fs::path>& path) {
    return path && claude_code::names_file(*path);
}

}  // namespace

ClaudeCodeProvider::ClaudeCodeProvider(ClaudeCodeProviderSeams seams)
    : environment_(std::move(seams.environment)),
      runner_(seams.runner),
      clock_(seams.clock),
      probe_budget_(seams.probe_budget) {
    if (const auto location = resolve_claude_config_dir(environment_)) {
        stats_cache_path_ = location->directory / kStatsCacheFileName;
        projects_dir_ = location->directory / kProjectsFolderName;
    }
    claude_cli_path_ = find_claude_binary(environment_, runner_);
    status_cache_file_ = status_cache_path(environment_);
}

std::expected<std::unique_ptr<ClaudeCodeProvider>, ProviderError> ClaudeCodeProvider::create(
    ClaudeCodeProviderSeams seams) {
    return std::unique_ptr<ClaudeCodeProvider>(new ClaudeCodeProvider(std::move(seams)));
}

void ClaudeCodeProvider::set_quota_refresh_interval(std::uint64_t seconds) {
    probe_.quota_refresh_interval = std::chrono::seconds{std::clamp<std::uint64_t>(seconds, 30, 60)};
}

usage::ProviderDescriptor ClaudeCodeProvider::descriptor() {
    const bool stats = names_file(stats_cache_path_);
    const bool capture = names_file(status_cache_file_);
    std::vector<std::string> capabilities{"diagnostics.read"};
    if (stats || names_folder(projects_dir_)) {
        capabilities.emplace_back("usage.tokens");
        capabilities.emplace_back("usage.tokens.history");
    }
    if (claude_cli_path_ || capture) {
        capabilities.emplace_back("account.read");
        capabilities.emplace_back("usage.quotas");
    }
    std::optional<std::string> detail;
    if (claude_cli_path_)
        detail = path_text(*claude_cli_path_);
    else if (stats)
        detail = path_text(*stats_cache_path_);
    else if (capture)
        detail = path_text(*status_cache_file_);
    const bool available = claude_cli_path_.has_value();
    return usage::ProviderDescriptor{
        .id = std::string(kClaudeCodeProviderId),
        .display_name = std::string(kDisplayName),
        .capabilities = std::move(capabilities),
        .instances = {{.id = std::string(kInstanceId),
                       .display_name = "Default",
                       .detail = std::move(detail),
                       .available = available}},
        .available = available,
    };
}

usage::ProviderResult<usage::ProviderSnapshot> ClaudeCodeProvider::snapshot(const std::string& instance_id) {
    return collect_claude_snapshot(instance_id, Force::No, ProbeAllowed::Yes);
}

usage::ProviderResult<usage::ProviderSnapshot> ClaudeCodeProvider::force_snapshot(
    const std::string& instance_id) {
    probe_.cached_auth_status.reset();
    return collect_claude_snapshot(instance_id, Force::Yes, ProbeAllowed::Yes);
}

usage::ProviderResult<usage::ProviderSnapshot> ClaudeCodeProvider::read_snapshot(
    const std::string& instance_id) {
    return collect_claude_snapshot(instance_id, Force::No, ProbeAllowed::No);
}

usage::ProviderResult<nlohmann::json> ClaudeCodeProvider::handle_request(const std::string& method,
                                                                         nlohmann::json) {
    return std::unexpected(ProviderError{ProviderErrorKind::CapabilityUnsupported, method});
}

std::optional<nlohmann::json> ClaudeCodeProvider::auth_status(ProbeAllowed probe_allowed,
                                                              std::vector<std::string>& warnings) {
    const auto now = clock_.monotonic_now();
    const auto age = [&](std::chrono::steady_clock::time_point stored) {
        return now > stored ? now - stored : std::chrono::steady_clock::duration::zero();
    };
    auto& cached = probe_.cached_auth_status;
    if (probe_allowed == ProbeAllowed::Yes && cached && age(cached->first) >= probe_.quota_refresh_interval)
        cached.reset();
    if (cached && age(cached->first) < kAuthStatusLifetime)
        return cached->second;
    if (!claude_cli_path_)
        return std::nullopt;
    auto answer = claude_auth_status(runner_, environment_, *claude_cli_path_);
    if (!answer) {
        cached.emplace(now, std::nullopt);
        warnings.push_back(usage::provider_error_display(answer.error()));
        return std::nullopt;
    }
    cached.emplace(now, *answer);
    return std::move(*answer);
}

usage::ProviderResult<usage::ProviderSnapshot> ClaudeCodeProvider::collect_claude_snapshot(
    const std::string& instance_id, Force force, ProbeAllowed probe_allowed) {
    if (instance_id != kInstanceId)
        return std::unexpected(ProviderError{ProviderErrorKind::Unavailable,
                                             "Claude Code instance " + instance_id + " was not discovered"});

    const std::uint64_t now = clock_.unix_seconds();
    std::vector<std::string> warnings;

    keep_status_line_refresh_interval(environment_, warnings);

    const LocalTokenUsageContext history{
        .clock = clock_, .now = now, .scan = {.probe_folder = usage_probe_directory(environment_)}};
    auto token_usage =
        collect_local_token_usage(stats_cache_path_, projects_dir_, session_usage_cache_, warnings, history);

    const auto auth = auth_status(probe_allowed, warnings);

    std::optional<ClaudeStatusCache> capture;
    if (names_file(status_cache_file_)) {
        auto read = read_status_cache(*status_cache_file_);
        if (read)
            capture = std::move(*read);
        else
            warnings.push_back(usage::provider_error_display(read.error()));
    }

    if (!auth && !token_usage && !capture)
        return std::unexpected(
            ProviderError{ProviderErrorKind::Unavailable,
                          "Claude Code did not provide account, quota, or local usage data"});

    const UsageProbeRequest request{
        .cli_path = claude_cli_path_,
        .auth_status = auth,
        .status_cache = capture,
        .force = force == Force::Yes ? ForceProbe::Yes : ForceProbe::No,
        .probe_allowed = probe_allowed,
    };
    const UsageProbeSeams seams{
        .environment = environment_, .runner = runner_, .clock = clock_, .budget = probe_budget_};
    auto quotas = run_usage_probe(probe_, request, seams, warnings);

    // The probe may have taken many seconds: its result's age is judged against the clock now.
    auto account = claude_account(AccountFacts{
        .auth_status = auth ? &*auth : nullptr,
        .capture = capture ? &*capture : nullptr,
        .quotas_present = quotas.has_value(),
        .recent_probe_email = recent_probe_email(probe_, clock_.unix_seconds()),
        .now = now,
    });

    return usage::ProviderSnapshot{
        .provider_id = std::string(kClaudeCodeProviderId),
        .instance_id = std::string(kInstanceId),
        .display_name = std::string(kDisplayName),
        .collected_at = now,
        .account = std::move(account),
        .quotas = std::move(quotas),
        .token_usage = std::move(token_usage),
        .warnings = std::move(warnings),
    };
}

}  // namespace kestrelon::claude_code
