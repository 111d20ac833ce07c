/*
 * Answers wall-clock time as whole seconds or milliseconds since the Unix epoch, and steady time
 * for measuring intervals.
 */
#include "kestrelon/platform/clock.hpp"

namespace kestrelon::platform {

namespace {

template <typename Unit>
std::uint64_t since_epoch() {
    auto elapsed = std::chrono::system_clock::now().time_since_epoch();
    auto count = std::chrono::duration_cast<Unit>(elapsed).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number, so it answers 0.
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

std::uint64_t unix_time_seconds() {
    return since_epoch<std::chrono::seconds>();
}

std::uint64_t SystemClock::unix_seconds() const {
    return since_epoch<std::chrono::seconds>();
}

std::uint64_t SystemClock::unix_millis() const {
    return since_epoch<std::chrono::milliseconds>();
}

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const {
    return std::chrono::steady_clock::now();
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace kestrelon::platform
