#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrelon::platform {

// A moment as whole seconds since the Unix epoch (negative before 1970) and the nanoseconds
// within that second.
struct UnixTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    // Milliseconds since the epoch, the fraction of a millisecond cut off.
    std::int64_t millis() const;

    bool operator==(const UnixTime&) const = default;
    auto operator<=>(const UnixTime&) const = default;
};

// Reads an RFC 3339 date-time such as "2025-12-01T09:30:00.125+01:00". Date and time may be
// separated by "T", "t" or one blank; the zone is "Z", "z" or an offset "+hh:mm"/"-hh:mm". A
// fraction may have any number of digits (those past nanoseconds are cut off), and a leap second
// ":60" counts as the first second of the next minute. Anything else, an impossible calendar date
// included, gives nothing.
std::optional<UnixTime> parse_rfc3339(std::string_view text);

}  // namespace kestrelon::platform
