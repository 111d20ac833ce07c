/*
 * Turns a usage line's wording about a reset into Unix seconds, or into nothing when the wording
 * gives no usable time. A line containing "resets in" goes to duration summing alone; other lines
 * need a clock time, which is then placed on a calendar day in the zone named in parentheses or
 * the local one. A written month and day fixes that day, otherwise the coming days are searched
 * for the earliest instant the window allows. The helpers pass failure up as an empty optional, so
 * one unreadable part drops the whole result instead of yielding a guess.
 */
#include "kestrelon/claude_code/reset_time.hpp"

#include <array>
#include <limits>

#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/clock.hpp"
#include "pattern.hpp"
#include "usage_text.hpp"

namespace kestrelon::claude_code {

using detail::Pattern;
using platform::CivilDate;

namespace {

// The unit must end at a word boundary or run straight into the next amount, so that "2h30m"
// reads as two hours and thirty minutes rather than only the minutes.
const Pattern& duration_pattern() {
    // Being static, the pattern is built on the first call only. It has no case-insensitive flag,
    // so the text must be lowered beforehand.
    static const Pattern pattern(
        R"((\d+)\s*(days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s)(?:\b|(?=\d)))");
    return pattern;
}

const Pattern& clock_time_pattern() {
    // Groups 1 to 3 belong to the twelve-hour form, 4 and 5 to the 24-hour one. The twelve-hour
    // form stands first so that "3:30 pm" is not taken as 3:30 with the "pm" ignored.
    static const Pattern pattern(R"((?i)\b(\d{1,2})(?::(\d{2}))?\s*(am|pm)\b|\b(\d{1,2}):(\d{2})\b)");
    return pattern;
}

const Pattern& parenthesized_pattern() {
    // The content may hold no parenthesis itself, so "(a (b))" yields "b".
    static const Pattern pattern(R"(\(([^()]+)\))");
    return pattern;
}

const Pattern& weekday_pattern() {
    static const Pattern pattern(
        R"((?i)\b(mon(?:day)?|tue(?:sday)?|wed(?:nesday)?|thu(?:rsday)?|fri(?:day)?|sat(?:urday)?|sun(?:day)?)\b)");
    return pattern;
}

const Pattern& month_day_pattern() {
    static const Pattern pattern(
        R"((?i)\b(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)\s+(\d{1,2})(?:,?\s+(20\d{2}))?)");
    return pattern;
}

// The order matters: a position here is compared with platform::weekday_index, and a position in
// kMonths plus one is the month number.
constexpr std::array<std::string_view, 7> kWeekdays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name)
            return i;
    }
    return std::nullopt;
}

// Adds up every duration in the text: "2h 30m" is 2 * 3600 + 30 * 60 = 9000 seconds after `now`.
std::optional<std::uint64_t> relative_reset(std::string_view lower, std::uint64_t now,
                                            std::uint64_t window_seconds) {
    std::uint64_t total = 0;
    for (const auto& match : duration_pattern().find_all(lower)) {
        // The first letter is enough, since the spellings the pattern accepts for one unit share
        // it and no two units do.
        const char unit_letter = match.group(2).front();
        const std::uint64_t unit = unit_letter == 'd'   ? 86'400
                                   : unit_letter == 'h' ? 3'600
                                   : unit_letter == 'm' ? 60
                                                        : 1;
        const auto amount = detail::read_decimal<std::uint64_t>(match.group(1));
        // Dividing the limit tests the product before it is formed, as an unsigned overflow would
        // wrap silently to a small, plausible number.
        if (!amount || *amount > std::numeric_limits<std::uint64_t>::max() / unit)
            return std::nullopt;
        const auto seconds = *amount * unit;
        if (total > std::numeric_limits<std::uint64_t>::max() - seconds)
            return std::nullopt;
        total += seconds;
    }
    // Zero covers both a text without durations and one such as "0m".
    if (total < 1 || total > window_seconds)
        return std::nullopt;
    return platform::saturating_add(now, total);
}

struct ClockTime {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
};

std::optional<ClockTime> clock_time(std::string_view line) {
    const auto match = clock_time_pattern().find(line);
    if (!match)
        return std::nullopt;
    const bool twelve_hour = match->took_part(3);
    const auto hour = detail::read_decimal<std::uint32_t>(match->group(twelve_hour ? 1 : 4));
    // Starts as a present zero, so "3pm" means 3:00, while minutes that fail to read leave it
    // empty and are refused below.
    std::optional<std::uint32_t> minute = 0;
    if (match->took_part(2))
        minute = detail::read_decimal<std::uint32_t>(match->group(2));
    else if (match->took_part(5))
        minute = detail::read_decimal<std::uint32_t>(match->group(5));
    if (!hour || !minute)
        return std::nullopt;
    ClockTime time{*hour, *minute};
    if (twelve_hour) {
        if (time.hour < 1 || time.hour > 12)
            return std::nullopt;
        // Twelve counts as zero before the afternoon's 12 is added: 12am gives 0, 12pm gives 12
        // and 3pm gives 15.
        if (time.hour == 12)
            time.hour = 0;
        if (platform::ascii::lower(match->group(3)) == "pm")
            time.hour += 12;
    }
    return time;
}

// The zone named in parentheses, or the local one; nothing when the parentheses hold anything but
// a zone name of the database.
std::optional<platform::TimeZone> reset_zone(std::string_view line, const platform::TimeZone& local_zone) {
    const auto match = parenthesized_pattern().find(line);
    if (!match)
        return local_zone;
    return platform::TimeZone::named(match->group(1));
}

// An instant before 1970 is refused, because the cast would turn it into a huge future one.
std::optional<std::uint64_t> unsigned_instant(std::optional<std::int64_t> instant) {
    if (!instant || *instant < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(*instant);
}

// Without a year the CLI means the nearest such date: read on 30 December, "Jan 2" is two days
// ahead, not a year behind.
std::optional<CivilDate> nearest_date(std::uint32_t month, std::uint32_t day, const CivilDate& today) {
    std::optional<CivilDate> best;
    std::int64_t best_distance = 0;
    // The current year goes first and only a strictly smaller distance replaces it, so it wins a
    // tie. Read on 2 January 2026, "Dec 30" is 362 days ahead in 2026 but 3 days back in 2025, so
    // 2025 is chosen.
    for (const std::int32_t offset : {0, 1, -1}) {
        const CivilDate candidate{today.year + offset, month, day};
        // 29 February exists in some of the three years only; a day found in none of them leaves
        // the result empty.
        if (!platform::is_valid_date(candidate))
            continue;
        auto distance = platform::days_since_epoch(candidate) - platform::days_since_epoch(today);
        if (distance < 0)
            distance = -distance;
        if (!best || distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

std::optional<std::uint64_t> month_day_reset(const detail::PatternMatch& match, const ClockTime& time,
                                             const platform::TimeZone& zone, const CivilDate& today) {
    const auto month = index_of(kMonths, platform::ascii::lower(match.group(1)));
    const auto day = detail::read_decimal<std::uint32_t>(match.group(2));
    if (!month || !day)
        return std::nullopt;
    const auto month_number = static_cast<std::uint32_t>(*month + 1);
    std::optional<CivilDate> date;
    if (const auto year =
            match.took_part(3) ? detail::read_decimal<std::int32_t>(match.group(3)) : std::nullopt)
        date = CivilDate{*year, month_number, *day};
    else
        date = nearest_date(month_number, *day, today);
    if (!date || !platform::is_valid_date(*date))
        return std::nullopt;
    return unsigned_instant(zone.instant_of(*date, time.hour, time.minute));
}

}  // namespace

std::optional<std::uint64_t> parse_reset_time(std::string_view line, std::uint64_t now,
                                              std::uint64_t window_seconds,
                                              const platform::TimeZone& local_zone) {
    const auto lower = platform::ascii::lower(line);
    if (lower.find("resets in") != std::string::npos)
        return relative_reset(lower, now, window_seconds);

    // The clock, zone and date steps take the line as written: their patterns ignore case
    // themselves, and the zone name keeps its capitals for the lookup.
    const auto time = clock_time(line);
    if (!time)
        return std::nullopt;
    const auto zone = reset_zone(line, local_zone);
    if (!zone || now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    // The day is the one in the reset's zone, which near midnight can differ from the local day.
    const auto today = zone->date_at(static_cast<std::int64_t>(now));
    if (!today)
        return std::nullopt;

    std::optional<std::size_t> weekday;
    if (const auto match = weekday_pattern().find(line))
        weekday = index_of(kWeekdays, platform::ascii::lower(match->group(1).substr(0, 3)));

    // A written date decides alone: neither a weekday beside it nor the window is checked against
    // it.
    if (const auto match = month_day_pattern().find(line))
        return month_day_reset(*match, *time, *zone, *today);

    // Allows one hour beyond the window: with 18,000 seconds, candidates up to `now` + 21,600
    // pass. Saturating keeps a huge window from wrapping to an early limit.
    const auto latest = platform::saturating_add(platform::saturating_add(now, window_seconds), 3'600);
    std::optional<std::uint64_t> best;
    // Eight days, not seven, so that today's weekday with its time already past can still match a
    // week later.
    for (std::int64_t offset = 0; offset <= 7; ++offset) {
        const auto date = platform::add_days(*today, offset);
        if (weekday && platform::weekday_index(date) != *weekday)
            continue;
        const auto instant = unsigned_instant(zone->instant_of(date, time->hour, time->minute));
        if (instant && *instant > now && *instant <= latest && (!best || *instant < *best))
            best = instant;
    }
    return best;
}

}  // namespace kestrelon::claude_code
