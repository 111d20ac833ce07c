#include "kestrelon/workbuddy/workbuddy_time.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "kestrelon/platform/date_time.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::workbuddy {

using nlohmann::json;

namespace {

constexpr double kMillisThreshold = 100'000'000'000.0;
constexpr double kTwoToThe64 = 18'446'744'073'709'551'616.0;

std::optional<double> parse_double(std::string_view text) {
    text = platform::utf8::trim_white_space(text);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Digits up to `stop` (or the end), at least one; moves `text` past them and the stop character.
std::optional<int> take_number(std::string_view& text, char stop) {
    std::size_t length = 0;
    while (length < text.size() && text[length] >= '0' && text[length] <= '9')
        ++length;
    if (length == 0 || length > 9)
        return std::nullopt;
    int value = 0;
    std::from_chars(text.data(), text.data() + length, value);
    text.remove_prefix(length);
    if (stop != '\0') {
        if (text.empty() || text.front() != stop)
            return std::nullopt;
        text.remove_prefix(1);
    }
    return value;
}

// "%Y-%m-%d %H:%M:%S" as a wall time at UTC+08:00.
std::optional<std::int64_t> parse_china_wall_time(std::string_view text) {
    auto year = take_number(text, '-');
    auto month = year ? take_number(text, '-') : std::nullopt;
    auto day = month ? take_number(text, ' ') : std::nullopt;
    auto hour = day ? take_number(text, ':') : std::nullopt;
    auto minute = hour ? take_number(text, ':') : std::nullopt;
    auto second = minute ? take_number(text, '\0') : std::nullopt;
    if (!second || !text.empty() || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok())
        return std::nullopt;
    const auto days = std::chrono::sys_days(date).time_since_epoch().count();
    return static_cast<std::int64_t>(days) * 86'400 + *hour * 3600 + *minute * 60 + *second -
           kWorkBuddyUtcOffsetSeconds;
}

std::optional<std::uint64_t> time_of(const json& value) {
    if (value.is_number())
        return workbuddy_seconds_from_number(value.get<double>());
    if (!value.is_string())
        return std::nullopt;
    const auto text = platform::utf8::trim_white_space(value.get_ref<const std::string&>());
    if (auto number = parse_double(text))
        return workbuddy_seconds_from_number(*number);
    std::optional<std::int64_t> seconds;
    if (auto instant = platform::parse_rfc3339(text))
        seconds = instant->seconds;
    else
        seconds = parse_china_wall_time(text);
    if (!seconds || *seconds < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(*seconds);
}

}  // namespace

std::optional<std::uint64_t> workbuddy_seconds_from_number(double value) {
    if (value > kMillisThreshold)
        value /= 1000.0;
    if (!std::isfinite(value) || value < 0 || value > kTwoToThe64)
        return std::nullopt;
    const double rounded = std::round(value);
    // 2^64 itself does not fit; converting it unchecked would be undefined.
    if (rounded >= kTwoToThe64)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

std::optional<double> workbuddy_number(const json& value) {
    if (value.is_number())
        return value.get<double>();
    if (value.is_string())
        return parse_double(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::uint64_t> parse_workbuddy_time(const json& object,
                                                  std::span<const std::string_view> names) {
    if (!object.is_object())
        return std::nullopt;
    for (auto name : names) {
        auto found = object.find(std::string(name));
        if (found == object.end())
            continue;
        if (auto seconds = time_of(*found))
            return seconds;
    }
    return std::nullopt;
}

std::string workbuddy_calendar_date(std::uint64_t unix_seconds) {
    const auto local = std::chrono::sys_seconds(std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(unix_seconds, 253'402'300'799ULL)) +
        kWorkBuddyUtcOffsetSeconds));
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(local)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

}  // namespace kestrelon::workbuddy
