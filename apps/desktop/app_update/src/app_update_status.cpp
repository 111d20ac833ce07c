/*
 * Turns the update record into the JSON sent with status events and prepares two of its values,
 * the time of a check and the release notes. Dates are worked out with integer arithmetic alone,
 * without the C library's time functions or time zone data. Notes are decoded only to test for
 * white space; the text that is kept has its bytes unchanged.
 */
#include "kestrelon/app_update/app_update_status.hpp"

#include <array>
#include <cstdio>

namespace kestrelon::app_update {
namespace {

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    // Moves day zero from 1970-01-01 to 0000-03-01, so that a leap day is the last day of its
    // counted year.
    days += 719468;
    // Division truncates towards zero, so negative days are lowered first to round down: day -1
    // gives era -1 and doe 146096, the last day of a 400-year era.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and five of them span 153 days: for 1970-01-01, doy 306 gives
    // mp 10, then day 1 and month 1.
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February still belong to the year counted from the March before, so one is
    // added: 369 + 4 * 400 + 1 = 1970.
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

// The Unicode White_Space characters, decoded from UTF-8 (the manifest reader has checked it).
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool only_white_space(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // Relies on valid UTF-8, since the lead byte alone gives the length: E3 80 80 is read as
        // three bytes and decodes to 0x3000, a white space.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A sequence cut off by the end counts as text, which also keeps the loop below inside the
        // view.
        if (at + length > text.size())
            return false;
        char32_t code = length == 1   ? lead
                        : length == 2 ? lead & 0x1F
                        : length == 3 ? lead & 0x0F
                                      : lead & 0x07;
        for (std::size_t i = 1; i < length; ++i)
            code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        if (!is_white_space(code))
            return false;
        at += length;
    }
    // Empty text gets here without a turn of the loop, so it counts as blank.
    return true;
}

}  // namespace

std::string_view state_text(AppUpdateState state) {
    switch (state) {
        case AppUpdateState::Idle:
            return "idle";
        case AppUpdateState::Checking:
            return "checking";
        case AppUpdateState::UpToDate:
            return "up_to_date";
        case AppUpdateState::UpdateAvailable:
            return "update_available";
        case AppUpdateState::Downloading:
            return "downloading";
        case AppUpdateState::Installing:
            return "installing";
        case AppUpdateState::Error:
            return "error";
    }
    // With no default case above, compilers can warn when a new state lacks its text; this line
    // serves only values outside the enumeration.
    return "error";
}

nlohmann::ordered_json app_update_status_json(const AppUpdateStatus& status) {
    nlohmann::ordered_json out;
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    out["state"] = state_text(status.state);
    out["currentVersion"] = status.current_version;
    out["latestVersion"] = or_null(status.latest_version);
    out["latestBuildNumber"] = or_null(status.latest_build_number);
    out["publishedAt"] = or_null(status.published_at);
    out["notes"] = or_null(status.notes);
    out["notesZhCn"] = or_null(status.notes_zh_cn);
    out["lastCheckedAt"] = or_null(status.last_checked_at);
    out["downloadedBytes"] = or_null(status.downloaded_bytes);
    out["totalBytes"] = or_null(status.total_bytes);
    out["error"] = or_null(status.error);
    return out;
}

std::string format_checked_at(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
    std::int64_t days = unix_seconds / 86400;
    std::int64_t seconds_of_day = unix_seconds % 86400;
    // The remainder takes the sign of the dividend: -1 gives day 0 and second -1, corrected here
    // to day -1 and second 86399, which is 1969-12-31T23:59:59.
    if (seconds_of_day < 0) {
        seconds_of_day += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    std::array<char, 64> text{};
    int length = std::snprintf(
        text.data(), text.size(), "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(year),
        month, day, static_cast<long long>(seconds_of_day / 3600),
        static_cast<long long>(seconds_of_day / 60 % 60), static_cast<long long>(seconds_of_day % 60));
    std::string out(text.data(), static_cast<std::size_t>(length));
    // Keeps the fraction within nine digits; whole seconds in the argument are dropped, not
    // carried.
    nanoseconds %= 1'000'000'000;
    if (nanoseconds != 0) {
        // 120'000'000 is written as .120, while 1'500 needs all nine digits, .000001500.
        if (nanoseconds % 1'000'000 == 0)
            length = std::snprintf(text.data(), text.size(), ".%03u", nanoseconds / 1'000'000);
        else if (nanoseconds % 1'000 == 0)
            length = std::snprintf(text.data(), text.size(), ".%06u", nanoseconds / 1'000);
        else
            length = std::snprintf(text.data(), text.size(), ".%09u", nanoseconds);
        out.append(text.data(), static_cast<std::size_t>(length));
    }
    return out + "+00:00";
}

std::optional<std::string> notes_or_null(std::string_view notes) {
    if (only_white_space(notes))
        return std::nullopt;
    return std::string(notes);
}

}  // namespace kestrelon::app_update
