#include "kestrelon/integration/agent_integrations.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrelon/integration/connector_config.hpp"
#include "kestrelon/integration/connector_output.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/system_error.hpp"

namespace kestrelon::integration {

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr seconds kListDeadline{20};
constexpr seconds kHelpDeadline{20};
constexpr seconds kStatusDeadline{20};
constexpr seconds kSwitchDeadline{30};
constexpr seconds kConfigDeadline{30};
constexpr seconds kPluginDeadline{120};
constexpr seconds kDoctorDeadline{60};
constexpr std::string_view kConfirm = "Y\r\n";

std::string diagnostics_of(const CommandOutput& output, std::string_view credential_text) {
    return command_output_diagnostics(join_command_output(output), credential_text);
}

// How a plugin install ended: whether it stands, and what must still prove it works.
enum class Verification { List, Doctor };

struct Installed {
    Verification verification = Verification::List;
    // The failed install's output when only a doctor run may still accept it.
    std::optional<CommandOutput> failed_install;
    // The Codex plugin binaries from before such an install, kept until the doctor accepts it.
    std::optional<fs::path> codex_backup;
};

std::expected<void, std::string> run_plugin_command(ConnectorHost& host, std::string_view subcommand,
                                                    std::string_view agent, std::string_view failure,
                                                    std::string_view credential_text) {
    auto run =
        run_connector_command(host, {std::string(subcommand), std::string(agent)}, kConfirm, kPluginDeadline);
    host.integration.agent_status_cache().drop();
    if (!run)
        return std::unexpected(std::move(run.error()));
    if (run->exit_code != 0)
        return std::unexpected(std::string(agent) + std::string(failure) +
                               diagnostics_of(*run, credential_text));
    return {};
}

enum class Kind { Missing, Folder, Other };

std::expected<Kind, std::string> kind_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Kind::Missing;
        return std::unexpected(platform::system_error_text(errno));
    }
    return S_ISDIR(status.st_mode) ? Kind::Folder : Kind::Other;
}

// Moves the Codex tracing plugin's program folder aside to a sibling that no other install of this
// process uses. Only a real folder is moved: a file or a symbolic link in its place is not what an
// earlier plugin install left, and a link's target is not ours to have the Connector write into.
std::expected<std::optional<fs::path>, std::string> move_codex_plugin_aside(ServiceIntegration& integration) {
    static constexpr std::string_view kPrepareFailed = "Could not prepare the Codex plugin update: ";
    if (!integration.paths.codex_tracing_bin_dir)
        return std::nullopt;
    const fs::path& folder = *integration.paths.codex_tracing_bin_dir;
    const auto kind = kind_of(folder);
    if (!kind)
        return std::unexpected(std::string(kPrepareFailed) + kind.error());
    if (*kind == Kind::Missing)
        return std::nullopt;
    if (*kind == Kind::Other)
        return std::unexpected(std::string(kPrepareFailed) + folder.string() +
                               " is not a folder (a file or a symbolic link is in its place); it was left "
                               "unchanged.");
    std::uint64_t nanos = integration.clock.unix_millis() * 1'000'000;
    // The name holds the time in nanoseconds; a name already taken moves on by one, so an earlier
    // backup is never replaced.
    for (int attempt = 0; attempt < 16; ++attempt, ++nanos) {
        const fs::path backup =
            folder.parent_path() /
            (".kestrelon-bin-backup-" + std::to_string(::getpid()) + "-" + std::to_string(nanos));
        if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0)
            return backup;
        if (errno != EEXIST)
            return std::unexpected(std::string(kPrepareFailed) + platform::system_error_text(errno));
    }
    return std::unexpected(std::string(kPrepareFailed) + platform::system_error_text(EEXIST));
}

void remove_backup(const std::optional<fs::path>& backup) {
    if (!backup)
        return;
    std::error_code ignored;
    fs::remove_all(*backup, ignored);
}

// The Codex plugin's install. The Connector's Codex installer is known to end with a non-zero code
// after a good install in two ways; such an install stands only once a doctor run accepts it.
std::expected<Installed, std::string> install_codex_plugin(ConnectorHost& host,
                                                           std::string_view credential_text) {
    auto backup = move_codex_plugin_aside(host.integration);
    if (!backup)
        return std::unexpected(std::move(backup.error()));
    auto run = run_connector_command(host, {"install", "codex"}, kConfirm, kPluginDeadline);
    host.integration.agent_status_cache().drop();
    const auto give_up = [&](std::string failure) -> std::expected<Installed, std::string> {
        if (auto restored = restore_codex_plugin_binaries(host.integration.paths, *backup); !restored)
            return std::unexpected(std::move(restored.error()));
        return std::unexpected(std::move(failure));
    };
    if (!run)
        return give_up(std::move(run.error()));
    Installed installed;
    if (run->exit_code != 0) {
        if (codex_install_signature(join_command_output(*run)) == CodexInstallSignature::None)
            return give_up("Codex integration setup failed: " + diagnostics_of(*run, credential_text));
        // Until a doctor run accepts this install, the earlier binaries stay aside to be put back.
        return Installed{.verification = Verification::Doctor,
                         .failed_install = std::move(*run),
                         .codex_backup = std::move(*backup)};
    }
    remove_backup(*backup);
    return installed;
}

std::expected<Installed, std::string> install_or_update_plugin(ConnectorHost& host, std::string_view agent,
                                                               std::string_view credential_text) {
    auto listed = list_connector_plugins(host, agent);
    if (!listed)
        return std::unexpected(std::move(listed.error()));
    if (*listed) {
        if (auto updated =
                run_plugin_command(host, "update", agent, " integration update failed: ", credential_text);
            !updated)
            return std::unexpected(std::move(updated.error()));
        return Installed{};
    }
    if (agent == "codex")
        return install_codex_plugin(host, credential_text);
    if (auto added =
            run_plugin_command(host, "install", agent, " integration setup failed: ", credential_text);
        !added)
        return std::unexpected(std::move(added.error()));
    return Installed{};
}

// Proves the agent's integration works: the Connector's doctor when it has one, else its plugin
// list. An install that ended with a non-zero code is accepted only by a doctor run.
std::expected<void, std::string> verify_agent(ConnectorHost& host, std::string_view agent,
                                              const Installed& installed, std::string_view credential_text) {
    auto help = run_connector_command(host, {"--help"}, std::nullopt, kHelpDeadline);
    if (!help)
        return std::unexpected(std::move(help.error()));
    if (plugin_list_names_agent(readable_connector_output(join_command_output(*help)), "doctor")) {
        auto doctor =
            run_connector_command(host, {"doctor", std::string(agent)}, std::nullopt, kDoctorDeadline);
        if (!doctor)
            return std::unexpected(std::move(doctor.error()));
        if (doctor->exit_code != 0)
            return std::unexpected("Connector verification failed: " +
                                   diagnostics_of(*doctor, credential_text));
        return {};
    }
    if (installed.failed_install)
        return std::unexpected("Codex integration setup failed: " +
                               diagnostics_of(*installed.failed_install, credential_text));
    auto listed = run_connector_command(host, {"list"}, std::nullopt, kListDeadline);
    if (!listed)
        return std::unexpected(std::move(listed.error()));
    if (listed->exit_code == 0 &&
        plugin_list_names_agent(readable_connector_output(join_command_output(*listed)), agent))
        return {};
    return std::unexpected("The Connector did not report an installed " + std::string(agent) +
                           " integration.");
}

std::expected<void, std::string> enable_one_agent(ConnectorHost& host, std::string_view agent,
                                                  const StoredIntegration& settings,
                                                  std::string_view credential_text) {
    auto installed = install_or_update_plugin(host, agent, credential_text);
    if (!installed)
        return std::unexpected(std::move(installed.error()));
    auto configured_and_verified = [&]() -> std::expected<void, std::string> {
        if (auto configured = connector_config_edit(host, agent, settings, credential_text); !configured)
            return configured;
        if (auto switched = toggle_connector_agent(host, agent, AgentSwitch::Enable); !switched)
            return switched;
        auto enabled = parse_agent_enabled_status(host, agent);
        if (!enabled)
            return std::unexpected(std::move(enabled.error()));
        if (!*enabled)
            return std::unexpected("The Connector did not enable the " + std::string(agent) + " integration.");
        return verify_agent(host, agent, *installed, credential_text);
    }();
    if (installed->codex_backup) {
        // An install that ended with a non-zero code stands only once verified; otherwise the
        // earlier binaries go back in its place.
        if (configured_and_verified)
            remove_backup(installed->codex_backup);
        else if (auto restored = restore_codex_plugin_binaries(host.integration.paths, installed->codex_backup);
                 !restored)
            return std::unexpected(std::move(restored.error()));
    }
    return configured_and_verified;
}

// The stored credential, for hiding its tokens in Connector output that is about to be shown; read
// only on the way to such a failure. A credential that cannot be read hides nothing more than the
// masking of token lines does.
std::string stored_credential_or_none(ConnectorHost& host) {
    auto credential = host.integration.credentials.read_x_token();
    return credential && *credential ? **credential : std::string();
}

}  // namespace

bool managed_connector_installed(const IntegrationPaths& paths) {
    std::error_code error;
    return fs::is_regular_file(paths.connector_executable, error);
}

std::expected<bool, std::string> parse_agent_enabled_status(ConnectorHost& host, std::string_view agent) {
    auto run = run_connector_command(host, {"status", std::string(agent)}, std::nullopt, kStatusDeadline);
    if (!run)
        return std::unexpected(std::move(run.error()));
    const std::string joined = join_command_output(*run);
    if (run->exit_code != 0) {
        if (output_says_absent(readable_connector_output(joined), agent))
            return false;
        return std::unexpected(command_output_diagnostics(joined, stored_credential_or_none(host)));
    }
    auto enabled = parse_agent_status_fields(joined);
    if (!enabled)
        return std::unexpected(std::move(enabled.error()));
    return *enabled == AgentEnabled::Yes;
}

std::expected<bool, std::string> recent_agent_enabled_status(ConnectorHost& host, std::string_view agent) {
    AgentStatusCache& cache = host.integration.agent_status_cache();
    if (const auto recent = cache.enabled(agent))
        return *recent;
    const std::uint64_t generation = cache.generation();
    auto answer = parse_agent_enabled_status(host, agent);
    if (answer)
        cache.store(agent, *answer, generation);
    return answer;
}

std::expected<bool, std::string> list_connector_plugins(ConnectorHost& host, std::string_view agent) {
    auto run = run_connector_command(host, {"list"}, std::nullopt, kListDeadline);
    if (!run)
        return std::unexpected(std::move(run.error()));
    if (run->exit_code != 0)
        return std::unexpected("Could not list installed Connector plugins: " +
                               diagnostics_of(*run, stored_credential_or_none(host)));
    return plugin_list_names_agent(readable_connector_output(join_command_output(*run)), agent);
}

std::expected<void, std::string> connector_config_edit(ConnectorHost& host, std::string_view agent,
                                                       const StoredIntegration& settings,
                                                       std::string_view credential_text) {
    if (auto updated = update_connector_credentials(host.integration, credential_text); !updated)
        return updated;
    auto tokens = parse_integration_credential(credential_text);
    if (!tokens)
        return std::unexpected(std::move(tokens.error()));
    std::vector<std::string> arguments{"config",          std::string(agent), "edit",         "--endpoint",
                                       settings.endpoint, "--x-token",        tokens->x_token};
    if (tokens->device_token) {
        arguments.emplace_back("--header");
        arguments.push_back("X-Kestrelon-Token=" + *tokens->device_token);
    }
    const std::string_view user_id = platform::ascii::trim(settings.user_id);
    if (!user_id.empty()) {
        arguments.emplace_back("--tag");
        arguments.push_back("user_id=" + std::string(user_id));
    }
    arguments.emplace_back("--tag");
    arguments.push_back("user_name=" + settings.user_name);
    auto run = run_connector_command(host, arguments, std::nullopt, kConfigDeadline);
    if (!run)
        return std::unexpected(std::move(run.error()));
    if (run->exit_code != 0)
        return std::unexpected("Could not refresh the " + std::string(agent) +
                               " integration configuration: " + diagnostics_of(*run, credential_text));
    return {};
}

std::expected<void, std::string> reconfigure_connector_agents(ConnectorHost& host) {
    if (!managed_connector_installed(host.integration.paths))
        return {};
    auto credential = host.integration.credentials.read_x_token();
    if (!credential)
        return std::unexpected(std::move(credential.error()));
    if (!*credential)
        return std::unexpected(x_token_missing_error());
    auto settings = host.integration.copy_settings();
    if (!settings)
        return std::unexpected(std::move(settings.error()));
    for (const std::string& agent : enhanced_connector_agents(*settings)) {
        auto listed = list_connector_plugins(host, agent);
        if (!listed)
            return std::unexpected(std::move(listed.error()));
        if (!*listed)
            continue;
        if (auto configured = connector_config_edit(host, agent, *settings, **credential); !configured)
            return configured;
    }
    return {};
}

std::expected<void, std::string> toggle_connector_agent(ConnectorHost& host, std::string_view agent,
                                                        AgentSwitch to) {
    const bool enable = to == AgentSwitch::Enable;
    if (!managed_connector_installed(host.integration.paths)) {
        if (!enable)
            return {};
        return std::unexpected("qor-agent-connector is not installed.");
    }
    const std::string subcommand = enable ? "enable" : "disable";
    auto run = run_connector_command(host, {subcommand, std::string(agent)}, std::nullopt, kSwitchDeadline);
    host.integration.agent_status_cache().drop();
    if (!run)
        return std::unexpected(std::move(run.error()));
    if (run->exit_code == 0)
        return {};
    // An agent without a plugin is as disabled as it can be; a selection that never had the
    // plugin (codex while no choice was made) must not block switching the others.
    if (!enable && output_says_absent(readable_connector_output(join_command_output(*run)), agent))
        return {};
    auto credential = host.integration.credentials.read_x_token();
    if (!credential)
        return std::unexpected(std::move(credential.error()));
    return std::unexpected("Could not " + subcommand + " the " + std::string(agent) +
                           " integration: " + diagnostics_of(*run, credential->value_or("")));
}

std::expected<void, std::string> restore_codex_plugin_binaries(const IntegrationPaths& paths,
                                                               const std::optional<fs::path>& backup) {
    if (!paths.codex_tracing_bin_dir)
        return {};
    const fs::path& folder = *paths.codex_tracing_bin_dir;
    // remove_all never follows a link: a link the install left goes, its target stays.
    std::error_code error;
    fs::remove_all(folder, error);
    if (error)
        return std::unexpected("Could not clean up the incomplete Codex plugin update: " +
                               platform::system_error_text(error.value()));
    if (backup && ::rename(backup->c_str(), folder.c_str()) != 0)
        return std::unexpected("Could not restore the previous Codex plugin binaries: " +
                               platform::system_error_text(errno));
    return {};
}

std::expected<VersionUpdate, std::string> set_agent_integration_enabled(
    ConnectorHost& host, const StoredIntegration& settings, std::string_view credential_text,
    const ConnectorVersionRead& read_version) {
    if (!managed_connector_installed(host.integration.paths))
        return std::unexpected("Install qor-agent-connector before enabling an Agent integration.");
    for (const std::string& agent : enhanced_connector_agents(settings))
        if (auto enabled = enable_one_agent(host, agent, settings, credential_text); !enabled)
            return std::unexpected(std::move(enabled.error()));
    return read_version(host);
}

}  // namespace kestrelon::integration
