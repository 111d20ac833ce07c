/*
 * Converts between civil dates, day counts and Unix seconds, with the date library supplying the
 * calendar and the zone rules. A TimeZone wraps a pointer to a library zone, and a null pointer
 * stands for UTC with offset zero. Library exceptions are caught here and become an empty optional
 * or the UTC fallback.
 */
#include "kestrelon/platform/time_zone.hpp"

#include <chrono>
#include <exception>

#include <date/tz.h>

namespace kestrelon::platform {

namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the calendar arithmetic below stays well inside
// its ranges, and no reset or log time lies outside them.
constexpr std::int64_t kEarliestUnix = -62'135'596'800;
constexpr std::int64_t kLatestUnix = 253'402'300'799;

date::year_month_day to_ymd(const CivilDate& value) {
    return date::year{value.year} / date::month{value.month} / date::day{value.day};
}

CivilDate from_days(date::sys_days days) {
    const date::year_month_day ymd{days};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day())};
}

const date::time_zone* utc_zone() {
    try {
        return date::locate_zone("UTC");
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

// The ranges are tested before conversion because the library stores month and day in one byte
// each: a month of 257 would wrap to 1 and pass. ok() then refuses dates such as 30 February.
bool is_valid_date(const CivilDate& value) {
    return value.year >= 1 && value.year <= 9999 && value.month >= 1 && value.month <= 12 && value.day >= 1 &&
           value.day <= 31 && to_ymd(value).ok();
}

// 1970-01-01 gives 0 and 1969-12-31 gives -1. The date must be valid already, as nothing is
// checked here.
std::int64_t days_since_epoch(const CivilDate& value) {
    return date::sys_days{to_ymd(value)}.time_since_epoch().count();
}

// Goes through a day count, so month ends and leap years come out right: 2024-02-28 plus 2 is
// 2024-03-01.
CivilDate add_days(const CivilDate& value, std::int64_t days) {
    return from_days(date::sys_days{to_ymd(value)} + date::days{days});
}

unsigned weekday_index(const CivilDate& value) {
    // iso_encoding counts Monday as 1 and Sunday as 7.
    return date::weekday{date::sys_days{to_ymd(value)}}.iso_encoding() - 1;
}

std::optional<TimeZone> TimeZone::named(std::string_view name) {
    try {
        return TimeZone{date::locate_zone(name)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TimeZone TimeZone::local() {
    try {
        return TimeZone{date::current_zone()};
    } catch (const std::exception&) {
        return TimeZone{utc_zone()};
    }
}

std::string TimeZone::name() const {
    return zone_ != nullptr ? std::string(zone_->name()) : std::string("UTC");
}

std::optional<CivilDate> TimeZone::date_at(std::int64_t unix_seconds) const {
    if (unix_seconds < kEarliestUnix || unix_seconds > kLatestUnix)
        return std::nullopt;
    const date::sys_seconds instant{std::chrono::seconds{unix_seconds}};
    std::chrono::seconds offset{0};
    if (zone_ != nullptr) {
        try {
            offset = zone_->get_info(instant).offset;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Flooring matters before 1970: second -1 in UTC belongs to 1969-12-31, while truncation
    // toward zero would give 1970-01-01.
    return from_days(date::floor<date::days>(instant + offset));
}

std::optional<std::int64_t> TimeZone::instant_of(const CivilDate& value, std::uint32_t hour,
                                                 std::uint32_t minute) const {
    if (!is_valid_date(value) || hour > 23 || minute > 59)
        return std::nullopt;
    const date::local_seconds local =
        date::local_days{to_ymd(value)} + std::chrono::hours{hour} + std::chrono::minutes{minute};
    if (zone_ == nullptr)
        return local.time_since_epoch().count();
    try {
        // When clocks go back from +02:00 to +01:00, a local 02:30 that occurs twice is ambiguous
        // and resolves with +02:00 to 00:30 UTC. A time skipped when clocks go forward is
        // nonexistent and has no instant.
        const auto info = zone_->get_info(local);
        switch (info.result) {
            case date::local_info::unique:
            case date::local_info::ambiguous:
                // `first` is the period that ends at the change, so it gives the earlier instant.
                return (local - info.first.offset).time_since_epoch().count();
            case date::local_info::nonexistent:
                return std::nullopt;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace kestrelon::platform
