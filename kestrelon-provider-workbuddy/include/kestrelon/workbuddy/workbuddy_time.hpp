#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrelon::workbuddy {

// WorkBuddy writes wall-clock texts at China Standard Time, which keeps no daylight saving.
inline constexpr std::int64_t kWorkBuddyUtcOffsetSeconds = 8 * 3600;

// A number of seconds or milliseconds (above 100,000,000,000) as whole Unix seconds, rounded half
// away from zero. Non-finite, negative and values above 2^64 give nothing; values that round to
// 2^64 stop at the largest 64-bit value instead of overflowing the conversion.
std::optional<std::uint64_t> workbuddy_seconds_from_number(double value);

// A JSON number, or a string whose trimmed text is one, by the number rule of the billing answers.
std::optional<double> workbuddy_number(const nlohmann::json& value);

// The first of the members of `object` that gives a time: a number (workbuddy_seconds_from_number),
// an RFC 3339 text, or "%Y-%m-%d %H:%M:%S" read at UTC+08:00. Times before 1970 give nothing.
std::optional<std::uint64_t> parse_workbuddy_time(const nlohmann::json& object,
                                                  std::span<const std::string_view> names);

// "%Y-%m-%d" of the calendar day at UTC+08:00 that holds the Unix time.
std::string workbuddy_calendar_date(std::uint64_t unix_seconds);

}  // namespace kestrelon::workbuddy
