#include "kestrelon/claude_code/usage_screen.hpp"

#include <array>
#include <charconv>
#include <string>

#include "kestrelon/claude_code/reset_time.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "pattern.hpp"
#include "usage_text.hpp"

namespace kestrelon::claude_code {

using detail::Pattern;
using usage::QuotaWindow;

namespace {

const Pattern& percent_usage_pattern() {
    static const Pattern pattern(
        R"((?i)(\d{1,3}(?:\.\d+)?)\s*%\s*(used|spent|consumed|left|remaining|available)\b)");
    return pattern;
}

const Pattern& account_email_pattern() {
    static const Pattern pattern(R"((?im)^\s*(?:account|email):\s*([^\s@]+@[^\s@]+))");
    return pattern;
}

const Pattern& organization_pattern() {
    static const Pattern pattern(R"((?im)^\s*(?:org|organization):\s*(.+))");
    return pattern;
}

struct Heading {
    std::string_view text;
    std::string_view id;
    std::string_view role;
    std::uint64_t duration_minutes;
    std::uint64_t window_seconds;
};

constexpr std::array<Heading, 4> kHeadings{{
    {"session limit", "five_hour", "primary", 300, kFiveHourWindowSeconds},
    {"current session", "five_hour", "primary", 300, kFiveHourWindowSeconds},
    {"current week (all models)", "seven_day", "secondary", 10'080, kWeeklyWindowSeconds},
    {"weekly \u00b7 all models", "seven_day", "secondary", 10'080, kWeeklyWindowSeconds},
}};

constexpr std::size_t kSectionLines = 12;

const Heading* heading_of(std::string_view line) {
    const auto lower = platform::ascii::lower(platform::utf8::trim_white_space(line));
    for (const auto& heading : kHeadings) {
        if (lower == heading.text)
            return &heading;
    }
    return nullptr;
}

// A line that starts the next section, or the screen's footer below the quota sections.
bool ends_section(std::string_view line) {
    const auto trimmed = platform::utf8::trim_white_space(line);
    const auto lower = platform::ascii::lower(trimmed);
    return detail::starts_with(lower, "current ") || detail::starts_with(lower, "weekly ") ||
           line.find("What's contributing") != std::string_view::npos ||
           detail::starts_with(trimmed, "Extra usage");
}

struct Percent {
    bool out_of_range = false;
    std::optional<double> used;
};

Percent section_percent(std::string_view section) {
    const auto match = percent_usage_pattern().find(section);
    if (!match)
        return {};
    // Unicode digits match \d but are no number we can read.
    const auto text = match->group(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || !(value >= 0 && value <= 100))
        return {.out_of_range = true};
    const auto kind = platform::ascii::lower(match->group(2));
    const bool used = kind == "used" || kind == "spent" || kind == "consumed";
    return {.used = used ? value : 100 - value};
}

}  // namespace

std::optional<std::vector<QuotaWindow>> parse_usage_windows(std::string_view screen, std::uint64_t now,
                                                            const platform::TimeZone& local_zone) {
    const auto lines = detail::text_lines(screen);
    std::vector<QuotaWindow> windows;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const Heading* heading = heading_of(lines[index]);
        if (heading == nullptr)
            continue;
        std::vector<std::string_view> section{lines[index]};
        for (std::size_t next = index + 1; next < lines.size() && section.size() < kSectionLines; ++next) {
            if (ends_section(lines[next]))
                break;
            section.push_back(lines[next]);
        }
        std::string section_text(section.front());
        for (std::size_t line = 1; line < section.size(); ++line) {
            section_text += '\n';
            section_text.append(section[line]);
        }

        const auto percent = section_percent(section_text);
        if (percent.out_of_range)
            return std::nullopt;
        if (!percent.used)
            continue;

        std::optional<std::uint64_t> resets_at;
        for (const auto line : section) {
            if (detail::starts_with(platform::ascii::lower(platform::utf8::trim_white_space(line)),
                                    "reset")) {
                resets_at = parse_reset_time(line, now, heading->window_seconds, local_zone);
                break;
            }
        }
        if (resets_at && *resets_at <= now)
            continue;
        windows.push_back(QuotaWindow{
            .id = std::string(heading->id),
            .role = std::string(heading->role),
            .used_percent = *percent.used,
            .remaining_percent = 100 - *percent.used,
            .resets_at = resets_at,
            .duration_minutes = heading->duration_minutes,
        });
    }
    for (const auto& window : windows) {
        if (window.role == "primary")
            return windows;
    }
    return std::nullopt;
}

AccountIdentity read_account_identity(std::string_view screen) {
    AccountIdentity identity;
    if (const auto match = account_email_pattern().find(screen))
        identity.email = platform::ascii::lower(match->group(1));
    if (const auto match = organization_pattern().find(screen))
        identity.organization = std::string(platform::utf8::trim_white_space(match->group(1)));
    return identity;
}

bool shows_api_billing_costs(std::string_view lower_screen) {
    const bool costs = lower_screen.find("total cost:") != std::string_view::npos ||
                       lower_screen.find("estimated cost:") != std::string_view::npos;
    return costs && lower_screen.find("api usage billing") != std::string_view::npos &&
           lower_screen.find("current session") == std::string_view::npos;
}

}  // namespace kestrelon::claude_code
