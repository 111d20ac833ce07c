#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace kestrelon::platform {

// Additions and subtractions of counters and times stop at the ends of their range instead of
// wrapping around.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
        return std::numeric_limits<std::int64_t>::max();
    if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b)
        return std::numeric_limits<std::int64_t>::min();
    return a + b;
}

// Whole seconds since the Unix epoch from the system's wall clock, fractions cut off; 0 when the
// clock stands before 1970.
std::uint64_t unix_time_seconds();

// Wall time and monotonic time behind one small interface, so that tests can move time by hand.
class Clock {
public:
    virtual ~Clock() = default;

    // Unix seconds (UTC) of the wall clock.
    virtual std::uint64_t unix_seconds() const = 0;

    // Unix milliseconds of the wall clock; 0 before 1970.
    virtual std::uint64_t unix_millis() const = 0;

    // A clock that never goes backwards, for time-outs and ages.
    virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
};

class SystemClock final : public Clock {
public:
    std::uint64_t unix_seconds() const override;
    std::uint64_t unix_millis() const override;
    std::chrono::steady_clock::time_point monotonic_now() const override;
};

// The process's one real clock, for callers that are not handed another.
const Clock& system_clock();

}  // namespace kestrelon::platform
