/*
 * Turns an RFC 3339 timestamp into seconds and nanoseconds since the Unix epoch. The parser goes
 * through the text once from left to right, with small helpers that check a piece and advance a
 * shared position. A piece that does not fit ends the parse with an empty optional, and so does
 * text left over after the zone.
 */
#include "kestrelon/platform/date_time.hpp"

#include <date/date.h>

#include <cstddef>

namespace kestrelon::platform {

namespace {

// Reads exactly `count` ASCII digits at `position` and moves past them.
std::optional<int> digits(std::string_view text, std::size_t& position, std::size_t count) {
    // The position is compared first so that the unsigned subtraction cannot wrap around.
    if (position > text.size() || text.size() - position < count)
        return std::nullopt;
    int value = 0;
    for (std::size_t index = 0; index < count; ++index) {
        char c = text[position + index];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    position += count;
    return value;
}

bool expect(std::string_view text, std::size_t& position, char wanted) {
    if (position >= text.size() || text[position] != wanted)
        return false;
    ++position;
    return true;
}

// The zone part: the offset east of UTC in seconds.
std::optional<int> zone_offset(std::string_view text, std::size_t& position) {
    if (position >= text.size())
        return std::nullopt;
    char sign = text[position];
    if (sign == 'Z' || sign == 'z') {
        ++position;
        return 0;
    }
    if (sign != '+' && sign != '-')
        return std::nullopt;
    ++position;
    auto hours = digits(text, position, 2);
    if (!hours || *hours > 23 || !expect(text, position, ':'))
        return std::nullopt;
    auto minutes = digits(text, position, 2);
    if (!minutes || *minutes > 59)
        return std::nullopt;
    // "+05:30" gives 5 * 3600 + 30 * 60 = 19800; the sign applies to hours and minutes together.
    int offset = *hours * 3600 + *minutes * 60;
    return sign == '-' ? -offset : offset;
}

}  // namespace

// The nanoseconds count forward from `seconds` before 1970 too: -1 second with 500,000,000
// nanoseconds is -1000 + 500 = -500.
std::int64_t UnixTime::millis() const {
    return seconds * 1000 + static_cast<std::int64_t>(nanoseconds / 1'000'000);
}

std::optional<UnixTime> parse_rfc3339(std::string_view text) {
    std::size_t position = 0;
    auto year = digits(text, position, 4);
    if (!year || !expect(text, position, '-'))
        return std::nullopt;
    auto month = digits(text, position, 2);
    if (!month || !expect(text, position, '-'))
        return std::nullopt;
    auto day = digits(text, position, 2);
    if (!day)
        return std::nullopt;
    const date::year_month_day calendar{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                        date::day{static_cast<unsigned>(*day)}};
    // Refuses dates the calendar does not have, such as month 13 or 30 February.
    if (!calendar.ok())
        return std::nullopt;

    if (position >= text.size() || (text[position] != 'T' && text[position] != 't' && text[position] != ' '))
        return std::nullopt;
    ++position;
    auto hour = digits(text, position, 2);
    if (!hour || *hour > 23 || !expect(text, position, ':'))
        return std::nullopt;
    auto minute = digits(text, position, 2);
    if (!minute || *minute > 59 || !expect(text, position, ':'))
        return std::nullopt;
    auto second = digits(text, position, 2);
    // Admits 60 for a leap second. The sum below carries it over, so 23:59:60 equals 00:00:00 of
    // the next day.
    if (!second || *second > 60)
        return std::nullopt;

    std::uint32_t nanoseconds = 0;
    if (position < text.size() && text[position] == '.') {
        ++position;
        std::size_t fraction_digits = 0;
        // The worth of the next digit in nanoseconds: ".25" adds 2 * 100,000,000 and 5 *
        // 10,000,000, giving 250,000,000. Digits after the ninth are read past but not counted, so
        // the fraction is cut off, not rounded.
        std::uint32_t scale = 100'000'000;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
            if (fraction_digits < 9) {
                nanoseconds += static_cast<std::uint32_t>(text[position] - '0') * scale;
                scale /= 10;
            }
            ++fraction_digits;
            ++position;
        }
        if (fraction_digits == 0)
            return std::nullopt;
    }

    auto offset = zone_offset(text, position);
    if (!offset || position != text.size())
        return std::nullopt;

    const std::int64_t days = date::sys_days(calendar).time_since_epoch().count();
    // Local time east of UTC is ahead, so the offset is taken away: 1970-01-01T01:00:00+01:00
    // gives 3600 - 3600 = 0.
    const std::int64_t seconds = days * 86'400 + *hour * 3600 + *minute * 60 + *second - *offset;
    return UnixTime{seconds, nanoseconds};
}

}  // namespace kestrelon::platform
