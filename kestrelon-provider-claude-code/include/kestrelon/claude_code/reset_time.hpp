#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrelon/platform/time_zone.hpp"

namespace kestrelon::claude_code {

// The window lengths the usage screen's reset lines are read against.
inline constexpr std::uint64_t kFiveHourWindowSeconds = 18'000;
inline constexpr std::uint64_t kWeeklyWindowSeconds = 604'800;

// When a quota of the usage screen resets, from its reset line: "Resets in 2 hr 5 min",
// "Resets 3:59pm", "Resets Mon 9am", "Resets Jan 5, 2026 at 10am", each optionally followed by an
// IANA zone in parentheses ("(Europe/Berlin)"); without one the times are read in `local_zone`.
// Unix seconds (UTC), or nothing when the line tells no usable time. A relative time must lie
// within the window; a time of day is the next one after `now` within the window and an hour. A
// month and day are taken as written, so they may lie before `now`: the caller drops such a window.
std::optional<std::uint64_t> parse_reset_time(
    std::string_view line, std::uint64_t now, std::uint64_t window_seconds,
    const platform::TimeZone& local_zone = platform::TimeZone::local());

}  // namespace kestrelon::claude_code
