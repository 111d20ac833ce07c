#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "kestrelon/integration/core_calls.hpp"
#include "kestrelon/integration/integration_credentials.hpp"
#include "kestrelon/integration/stored_integration.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/poisonable.hpp"

namespace kestrelon::integration {

// The integration's fixed paths, resolved once at start-up. The home folder is HOME when it is set
// to an absolute path, the app folder when HOME is not set at all; the Codex home is CODEX_HOME
// when set to an absolute path, else <home>/.codex. An empty or relative value names no folder we
// could trust, so the paths below it are absent.
struct IntegrationPaths {
    std::filesystem::path state_path;            // <app folder>/service-integration.json
    std::filesystem::path connector_dir;         // <app folder>/connector
    std::filesystem::path connector_executable;  // <app folder>/connector/current/bin/qor-agent-connector.exe
    std::optional<std::filesystem::path> connector_config_path;  // <home>/.qor-agent-connector/config.json
    std::filesystem::path connector_config_backup_path;          // <app folder>/connector-config.backup.json
    std::filesystem::path connector_config_absent_marker;  // <app folder>/.connector-config-originally-absent
    std::optional<std::filesystem::path> codex_tracing_bin_dir;  // <Codex home>/plugins/tracing/bin

    friend bool operator==(const IntegrationPaths&, const IntegrationPaths&) = default;
};

IntegrationPaths integration_paths(const std::filesystem::path& app_folder,
                                   const platform::Environment& environment);

// "Service Integration state lock was poisoned."
std::string integration_lock_poisoned();

// The integration state: one for the life of the process, shared by every integration command.
// The state lock owns the live settings and is held only to copy, change and save them, never
// across a Connector run or a network exchange; the Connector process lock guards no data and is
// held for the whole of each Connector or installer run. No one takes the Connector process lock
// while holding the state lock.
class ServiceIntegration {
public:
    ServiceIntegration(IntegrationPaths paths, StoredIntegration settings, IntegrationCredentials credentials,
                       const platform::Clock& clock);
    ServiceIntegration(const ServiceIntegration&) = delete;
    ServiceIntegration& operator=(const ServiceIntegration&) = delete;

    const IntegrationPaths paths;
    const IntegrationCredentials credentials;
    const platform::Clock& clock;

    // Runs `change` on the live settings under the state lock and answers what it returns, or
    // integration_lock_poisoned() when an earlier holder threw. A throw from `change` breaks the
    // lock for good and goes on to the caller.
    template <typename Change>
    auto with_settings(Change&& change)
        -> std::expected<std::invoke_result_t<Change, StoredIntegration&>, std::string> {
        auto done = state_.with(std::forward<Change>(change));
        if (!done)
            return std::unexpected(integration_lock_poisoned());
        if constexpr (std::is_void_v<std::invoke_result_t<Change, StoredIntegration&>>)
            return {};
        else
            return std::move(*done);
    }

    // A copy of the live settings, taken under the state lock and released at once.
    std::expected<StoredIntegration, std::string> copy_settings() const;

    // The Connector process lock; broken for good when a run throws while holding it.
    platform::Poisonable<std::monostate>& connector_process_lock() { return connector_process_lock_; }

    // The enrollment lock: one enrollment at a time, so that two never make two device secrets.
    // Never held together with the state lock.
    platform::Poisonable<std::monostate>& enrollment_lock() { return enrollment_lock_; }

private:
    platform::Poisonable<StoredIntegration> state_;
    platform::Poisonable<std::monostate> connector_process_lock_;
    platform::Poisonable<std::monostate> enrollment_lock_;
};

// Writes `settings` to the state file in the file form of write_stored_integration. The file is
// replaced as one step and readable by its owner alone; the error is the system's text.
std::expected<void, std::string> save_stored_integration(const ServiceIntegration& integration,
                                                         const StoredIntegration& settings);

// Changes a copy of the live settings under the state lock, saves the copy and takes it in only
// once it is saved, so the settings in memory never run ahead of the file. `change` returns nothing,
// or an expected whose error refuses the change before anything is saved.
template <typename Change>
std::expected<void, std::string> save_settings_change(ServiceIntegration& state, Change&& change) {
    auto saved = state.with_settings([&](StoredIntegration& live) -> std::expected<void, std::string> {
        StoredIntegration changed = live;
        if constexpr (std::is_void_v<std::invoke_result_t<Change, StoredIntegration&>>) {
            change(changed);
        } else {
            if (auto accepted = change(changed); !accepted)
                return std::unexpected(std::move(accepted.error()));
        }
        if (auto written = save_stored_integration(state, changed); !written)
            return std::unexpected(std::move(written.error()));
        live = std::move(changed);
        return {};
    });
    if (!saved)
        return std::unexpected(std::move(saved.error()));
    return std::move(*saved);
}

// The settings saved in `state_path`, for start-up: a missing file gives the defaults, and so
// does a damaged or unreadable one, which is logged as an ERROR and (when damaged) renamed aside,
// so that start-up goes on (settings_file.hpp).
StoredIntegration load_stored_integration(const std::filesystem::path& state_path,
                                          const platform::Clock& clock, const LogEntry& log);

}  // namespace kestrelon::integration
