/*
 * Works out from environment variables where the program keeps its log, data, autostart entry and
 * instance files; no folder is created or checked here. An explicit variable is tried first, then
 * a folder under HOME. The log path ends in a temporary-folder fallback, so it needs no error
 * result, while a missing data or configuration folder makes desktop_paths fail.
 */
#include "kestrelon/desktop/desktop_paths.hpp"

#include "kestrelon/desktop/brand_profile.hpp"

namespace kestrelon::desktop {

namespace {

// An XDG base-directory variable counts only when it holds an absolute path; the XDG base-directory
// rules tell programs to ignore relative ones.
std::optional<std::filesystem::path> xdg_folder(const platform::Environment& environment, const char* name) {
    const auto value = environment.get_non_empty(name);
    // front() needs at least one character, which is why the lookup has to be the one that drops
    // empty values.
    if (!value || value->front() != '/')
        return std::nullopt;
    return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> home_folder(const platform::Environment& environment,
                                                 const char* relative) {
    const auto home = environment.get_non_empty("HOME");
    if (!home || home->front() != '/')
        return std::nullopt;
    return std::filesystem::path(*home) / relative;
}

std::filesystem::path temporary_folder(const platform::Environment& environment) {
    const auto tmpdir = environment.get_non_empty("TMPDIR");
    return tmpdir ? std::filesystem::path(*tmpdir) : std::filesystem::path("/tmp");
}

}  // namespace

std::filesystem::path diagnostic_log_path(const platform::Environment& environment) {
    std::filesystem::path base;
    if (const auto local = environment.get("LOCALAPPDATA"))
        base = *local;
    else if (auto state = xdg_folder(environment, "XDG_STATE_HOME"))
        base = *state;
    else if (auto home_state = home_folder(environment, ".local/state"))
        base = *home_state;
    else
        base = temporary_folder(environment);
    // With just HOME=/home/u set, base is /home/u/.local/state, and the brand folder, Logs and the
    // file name follow it.
    return base / brand_folder_name() / "Logs" / "kestrelon.log";
}

std::expected<DesktopPaths, std::string> desktop_paths(const platform::Environment& environment) {
    DesktopPaths paths;
    paths.log_file = diagnostic_log_path(environment);

    auto data_home = xdg_folder(environment, "XDG_DATA_HOME");
    if (!data_home)
        data_home = home_folder(environment, ".local/share");
    if (!data_home)
        return std::unexpected(std::string("Could not locate the local application data directory"));
    const std::string identifier = brand_desktop_identifier();
    paths.app_folder = *data_home / identifier;

    auto config_home = xdg_folder(environment, "XDG_CONFIG_HOME");
    if (!config_home)
        config_home = home_folder(environment, ".config");
    if (!config_home)
        return std::unexpected(std::string("Could not locate the user's configuration directory"));
    paths.autostart_entry = *config_home / "autostart" / (identifier + ".desktop");

    const auto runtime = xdg_folder(environment, "XDG_RUNTIME_DIR");
    // With XDG_RUNTIME_DIR=/run/user/1000 the lock becomes /run/user/1000/kestrelon/desktop.lock.
    // Without that variable the lock and socket sit in the data folder, so app_folder must be set
    // before this line. Both paths derive from the same instance_folder and stay side by side.
    paths.instance_folder = runtime ? *runtime / "kestrelon" : paths.app_folder;
    paths.instance_lock_file = paths.instance_folder / "desktop.lock";
    paths.instance_socket_file = paths.instance_folder / "desktop.socket";
    paths.launch_at_login_marker = paths.app_folder / ".launch-at-login-default-configured";
    paths.service_integration_file = paths.app_folder / "service-integration.json";
    return paths;
}

}  // namespace kestrelon::desktop
