#include "kestrelon/desktop/launch_at_login.hpp"

#include <system_error>

#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/desktop/shell_configuration.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/files.hpp"

namespace kestrelon::desktop {

namespace {

// An autostart entry is small; anything larger is not one of ours and is read only this far.
constexpr std::size_t kMaximumEntryBytes = 64 * 1024;
constexpr std::string_view kMarkerContent = "enabled\n";
constexpr std::string_view kDefaultWarning = "Could not configure the launch-at-login default";

// Spaces and tabs around a key or value, and the carriage return of a CRLF line.
std::string_view trim_blanks(std::string_view text) {
    return platform::ascii::trim(text, " \t\r");
}

// Hidden=true in the [Desktop Entry] group: the desktop treats the entry as deleted, which is how
// other tools (and the user) switch an autostart entry off without removing it.
bool entry_says_hidden(std::string_view text) {
    bool in_main_group = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = trim_blanks(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.starts_with('[')) {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group)
            continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        if (trim_blanks(line.substr(0, equals)) == "Hidden" && trim_blanks(line.substr(equals + 1)) == "true")
            return true;
    }
    return false;
}

}  // namespace

std::string desktop_entry_exec_value(const std::filesystem::path& executable) {
    // Inside double quotes the Exec key reserves ", `, $ and \ (each escaped by a backslash); the
    // string type of the file format then asks for every backslash to be written twice.
    std::string quoted = "\"";
    for (char c : executable.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

LaunchAtLogin::LaunchAtLogin(std::filesystem::path entry_path, std::filesystem::path executable)
    : entry_path_(std::move(entry_path)), executable_(std::move(executable)) {}

std::string LaunchAtLogin::entry_text() const {
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += std::string("Name=") + kProductName + "\n";
    text += "Exec=" + desktop_entry_exec_value(executable_) + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

std::expected<bool, std::string> LaunchAtLogin::is_enabled() const {
    std::error_code error;
    if (!std::filesystem::exists(entry_path_, error)) {
        if (error)
            return std::unexpected(error.message());
        return false;
    }
    auto text = platform::read_bounded(entry_path_, kMaximumEntryBytes);
    if (!text)
        return std::unexpected(text.error().message);
    return !entry_says_hidden(*text);
}

std::expected<void, std::string> LaunchAtLogin::enable() {
    std::error_code error;
    std::filesystem::create_directories(entry_path_.parent_path(), error);
    if (error)
        return std::unexpected(error.message());
    auto written = platform::replace_file_atomically(entry_path_, entry_text());
    if (!written)
        return std::unexpected(written.error().message);
    return {};
}

std::expected<void, std::string> LaunchAtLogin::disable() {
    std::error_code error;
    std::filesystem::remove(entry_path_, error);
    if (error)
        return std::unexpected(error.message());
    return {};
}

void apply_launch_at_login_default(const std::filesystem::path& marker, LaunchAtLogin& launch_at_login,
                                   DiagnosticLogger& logger) {
    std::error_code error;
    const bool configured = std::filesystem::exists(marker, error);
    if (error) {
        logger.write_entry(
            "WARN", "app", kDefaultWarning,
            {{"error", "Could not inspect the launch-at-login default marker: " + error.message()}});
        return;
    }
    if (configured)
        return;
    // The marker goes first: were it written after enabling and then failed, every start would
    // enable launch at login again, also after the user had turned it off.
    std::filesystem::create_directories(marker.parent_path(), error);
    platform::Result<void> written = error ? platform::Result<void>(std::unexpected(
                                                 platform::Error{platform::ErrorKind::Io, error.message()}))
                                           : platform::replace_file_atomically(marker, kMarkerContent);
    if (!written) {
        logger.write_entry(
            "WARN", "app", kDefaultWarning,
            {{"error", "Could not save the launch-at-login default: " + written.error().message}});
        return;
    }
    auto enabled = launch_at_login.enable();
    if (!enabled) {
        // Without the marker the next start tries again.
        std::filesystem::remove(marker, error);
        logger.write_entry("WARN", "app", kDefaultWarning, {{"error", enabled.error()}});
        return;
    }
    logger.write_entry("INFO", "app", "Launch at login enabled by default");
}

}  // namespace kestrelon::desktop
