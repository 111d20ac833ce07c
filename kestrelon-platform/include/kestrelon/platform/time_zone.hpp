#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace kestrelon::platform {

// A day of the proleptic Gregorian calendar.
struct CivilDate {
    std::int32_t year = 1970;
    std::uint32_t month = 1;  // 1..12
    std::uint32_t day = 1;    // 1..31
    bool operator==(const CivilDate&) const = default;
    auto operator<=>(const CivilDate&) const = default;
};

// Whether the three numbers name a day that exists (no 30 February, 29 February only in leap years).
bool is_valid_date(const CivilDate& date);

// Days since 1970-01-01 of a valid date, negative before it.
std::int64_t days_since_epoch(const CivilDate& date);

// The date `days` days after (or before) `date`.
CivilDate add_days(const CivilDate& date, std::int64_t days);

// 0 for Monday up to 6 for Sunday.
unsigned weekday_index(const CivilDate& date);

// A zone of the system's IANA time-zone database, or the machine's own zone. The database is loaded
// once, on first use, and kept for the life of the process; a TimeZone is a cheap handle into it.
class TimeZone {
public:
    // The zone of that exact name, letter case included ("Europe/Berlin", "UTC"); nothing for a
    // name the database does not list.
    static std::optional<TimeZone> named(std::string_view name);

    // The machine's zone as the system configures it; UTC when it cannot be told.
    static TimeZone local();

    std::string name() const;

    // The calendar date in this zone at a Unix time. Unix times are limited to the years 1..9999;
    // nothing outside them.
    std::optional<CivilDate> date_at(std::int64_t unix_seconds) const;

    // The Unix time of a wall-clock time on a date in this zone. A time that happens twice (clocks
    // set back) gives the earlier instant; a time that never happens (clocks set forward), an
    // invalid date, an hour above 23 or a minute above 59 give nothing.
    std::optional<std::int64_t> instant_of(const CivilDate& date, std::uint32_t hour,
                                           std::uint32_t minute) const;

private:
    explicit TimeZone(const date::time_zone* zone) : zone_(zone) {}
    const date::time_zone* zone_;
};

}  // namespace kestrelon::platform
