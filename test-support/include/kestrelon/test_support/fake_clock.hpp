/*
 * Serves wall-clock and monotonic time from one millisecond count, so a test that moves the clock
 * shifts both together.
 */
#pragma once

#include <chrono>
#include <cstdint>

#include "kestrelon/platform/clock.hpp"

namespace kestrelon::test_support {

// A clock that moves only when a test moves it.
class FakeClock final : public platform::Clock {
public:
    explicit FakeClock(std::uint64_t unix_seconds = 1'765'000'000) : millis_(unix_seconds * 1000) {}

    // Rounds down: 1999 ms reads as 1 second.
    std::uint64_t unix_seconds() const override { return millis_ / 1000; }
    std::uint64_t unix_millis() const override { return millis_; }
    std::chrono::steady_clock::time_point monotonic_now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(millis_));
    }

    // A negative step wraps in unsigned arithmetic and so moves the clock back.
    void advance(std::chrono::milliseconds by) { millis_ += static_cast<std::uint64_t>(by.count()); }
    // Discards any part-second advanced before; an earlier time also takes monotonic_now()
    // backwards.
    void set_unix_seconds(std::uint64_t seconds) { millis_ = seconds * 1000; }

private:
    std::uint64_t millis_;
};

}  // namespace kestrelon::test_support
