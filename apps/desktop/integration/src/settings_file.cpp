#include "kestrelon/integration/settings_file.hpp"

#include <charconv>
#include <ctime>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/files.hpp"

namespace kestrelon::integration {

namespace {

// Our settings files are a few kilobytes; a larger one is not ours to parse.
constexpr std::size_t kMaximumSettingsBytes = 4 * 1024 * 1024;

struct TextPosition {
    std::uint64_t line = 1;
    std::uint64_t column = 1;
};

// The strict reader ends its message with the place of the problem: " at line L column C".
std::optional<TextPosition> position_in_message(std::string_view message) {
    const std::size_t at = message.rfind(" at line ");
    if (at == std::string_view::npos)
        return std::nullopt;
    TextPosition position;
    const char* begin = message.data() + at + 9;
    const char* end = message.data() + message.size();
    auto [after_line, line_error] = std::from_chars(begin, end, position.line);
    if (line_error != std::errc())
        return std::nullopt;
    std::string_view rest(after_line, static_cast<std::size_t>(end - after_line));
    if (!rest.starts_with(" column "))
        return std::nullopt;
    rest.remove_prefix(8);
    if (std::from_chars(rest.data(), rest.data() + rest.size(), position.column).ec != std::errc())
        return std::nullopt;
    return position;
}

std::filesystem::path free_damaged_name(const std::filesystem::path& path, const std::string& stamp) {
    const std::string base = path.string() + ".damaged-" + stamp;
    std::filesystem::path candidate = base;
    std::error_code error;
    for (int suffix = 2; std::filesystem::exists(candidate, error) && suffix < 1000; ++suffix)
        candidate = base + "-" + std::to_string(suffix);
    return candidate;
}

}  // namespace

std::string damaged_file_stamp(std::uint64_t unix_seconds) {
    const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
    return buffer;
}

LoadedSettings load_settings_file(const std::filesystem::path& path, const SettingsReader& read,
                                  const platform::Clock& clock, const LogEntry& log) {
    auto text = platform::read_bounded(path, kMaximumSettingsBytes);
    if (!text && text.error().kind == platform::ErrorKind::NotFound)
        return LoadedSettings{};
    if (!text && text.error().kind != platform::ErrorKind::TooLarge) {
        log("ERROR", "app", "Settings file could not be read; using the defaults",
            {{"path", path.string()}, {"error", text.error().message}});
        return LoadedSettings{SettingsSource::Unreadable, {}};
    }

    std::string problem;
    if (!text) {
        problem = text.error().message;
    } else if (auto refused = read(*text)) {
        problem = std::move(*refused);
    } else {
        return LoadedSettings{SettingsSource::Loaded, {}};
    }
    // A file too large to read has no place to name.
    const std::optional<TextPosition> position = position_in_message(problem);

    // A damaged file must not stop the program: it is kept aside for the user and for support,
    // and the defaults take its place. Start-up writes a new file only when settings change.
    const std::filesystem::path aside = free_damaged_name(path, damaged_file_stamp(clock.unix_seconds()));
    std::error_code error;
    std::filesystem::rename(path, aside, error);
    nlohmann::json fields{{"path", path.string()}, {"error", problem}};
    if (position) {
        fields["line"] = position->line;
        fields["column"] = position->column;
    }
    if (error)
        fields["rename_error"] = error.message();
    else
        fields["moved_to"] = aside.string();
    log("ERROR", "app", "Settings file is damaged; using the defaults", fields);
    return LoadedSettings{SettingsSource::Damaged, error ? std::filesystem::path() : aside};
}

}  // namespace kestrelon::integration
