/*
 * Works out where the service integration keeps its files and loads, copies and saves its
 * settings. The paths come first, from the application folder and the environment; the state path
 * among them is where the settings are read from and written to. The loaded settings then live
 * inside ServiceIntegration, which hands out copies read under its lock. Saving writes the
 * settings passed by the caller and does not touch that held state.
 */
#include "kestrelon/integration/service_integration.hpp"

#include "kestrelon/integration/connector_download.hpp"
#include "kestrelon/integration/settings_file.hpp"
#include "kestrelon/platform/files.hpp"

namespace kestrelon::integration {

namespace {

namespace fs = std::filesystem;

// A folder named by a variable counts only as an absolute path: an empty or relative value would
// be resolved against whatever folder the program was started in.
std::optional<fs::path> absolute_folder(const std::string& value) {
    fs::path folder(value);
    if (value.empty() || !folder.is_absolute())
        return std::nullopt;
    return folder;
}

std::optional<fs::path> home_folder(const fs::path& app_folder, const platform::Environment& environment) {
    // An unset HOME and an unusable one differ: without the variable the application folder stands
    // in, but an empty or relative value gives no home at all.
    const auto home = environment.get("HOME");
    if (!home)
        return app_folder;
    return absolute_folder(*home);
}

std::optional<fs::path> codex_home(const std::optional<fs::path>& home,
                                   const platform::Environment& environment) {
    // Once CODEX_HOME is set it decides alone. A relative value yields no folder instead of
    // falling back to the home folder.
    if (const auto variable = environment.get("CODEX_HOME"))
        return absolute_folder(*variable);
    if (!home)
        return std::nullopt;
    return *home / ".codex";
}

}  // namespace

IntegrationPaths integration_paths(const fs::path& app_folder, const platform::Environment& environment) {
    const auto home = home_folder(app_folder, environment);
    const auto codex = codex_home(home, environment);
    // Designated initializers must follow the order in which the struct declares its members. The
    // two paths that depend on a home folder start out empty and are filled in below when there is
    // one.
    IntegrationPaths paths{
        .state_path = app_folder / "service-integration.json",
        .connector_dir = app_folder / "connector",
        .connector_executable = app_folder / "connector" / "current" / "bin" / "qor-agent-connector.exe",
        .connector_config_path = std::nullopt,
        .connector_config_backup_path = app_folder / "connector-config.backup.json",
        .connector_config_absent_marker = app_folder / ".connector-config-originally-absent",
        .codex_tracing_bin_dir = std::nullopt,
        .connector_download_base = connector_download_base(environment),
    };
    // With HOME unset, `home` is the application folder, so the connector configuration is then
    // looked for beneath it.
    if (home)
        paths.connector_config_path = *home / ".qor-agent-connector" / "config.json";
    // Tested apart from `home`, because an absolute CODEX_HOME gives this folder even when HOME is
    // unusable.
    if (codex)
        paths.codex_tracing_bin_dir = *codex / "plugins" / "tracing" / "bin";
    return paths;
}

std::string integration_lock_poisoned() {
    return "Service Integration state lock was poisoned.";
}

ServiceIntegration::ServiceIntegration(IntegrationPaths paths, StoredIntegration settings,
                                       IntegrationCredentials credentials, const platform::Clock& clock)
    : paths(std::move(paths)),
      credentials(std::move(credentials)),
      clock(clock),
      state_(std::move(settings)),
      agent_status_cache_(clock) {}

std::expected<StoredIntegration, std::string> ServiceIntegration::copy_settings() const {
    // The lambda returns by value, so the settings are copied while the state is being read and
    // the caller can use them afterwards without the lock. An empty result is reported as a
    // poisoned lock.
    auto copy = state_.read([](const StoredIntegration& settings) { return settings; });
    if (!copy)
        return std::unexpected(integration_lock_poisoned());
    return std::move(*copy);
}

std::expected<void, std::string> save_stored_integration(const ServiceIntegration& integration,
                                                         const StoredIntegration& settings) {
    // Replaced as one step rather than truncated in place, so a failure part-way (a full disk, a
    // crash) leaves the last saved settings instead of a cut-off file that the next start refuses.
    auto written = platform::replace_private_file_atomically(integration.paths.state_path,
                                                             write_stored_integration(settings));
    if (!written)
        return std::unexpected(written.error().message);
    return {};
}

StoredIntegration load_stored_integration(const fs::path& state_path, const platform::Clock& clock,
                                          const LogEntry& log) {
    // Filled by the callback through its reference capture, since load_settings_file returns only
    // the outcome and not the settings.
    StoredIntegration loaded;
    const SettingsReader read = [&loaded](std::string_view text) -> std::optional<std::string> {
        auto settings = read_stored_integration(text);
        // Returning a text tells load_settings_file that the content was refused; it then logs the
        // text and tries to move the file aside. An empty optional means accepted.
        if (!settings)
            return settings.error();
        loaded = std::move(*settings);
        return std::nullopt;
    };
    // A missing, unreadable or damaged file gives default settings alike, so the caller always
    // gets a usable value.
    if (load_settings_file(state_path, read, clock, log).source != SettingsSource::Loaded)
        return StoredIntegration{};
    return loaded;
}

}  // namespace kestrelon::integration
