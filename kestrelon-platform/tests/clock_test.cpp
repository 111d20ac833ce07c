/*
 * Checks that saturating arithmetic clamps at the 64-bit limits and that the clock agrees with
 * std::time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>

#include "kestrelon/platform/clock.hpp"

using namespace kestrelon::platform;

namespace {
constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr auto kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr auto kMinI64 = std::numeric_limits<std::int64_t>::min();
}  // namespace

TEST(SaturatingArithmetic, StopsAtTheEndsInsteadOfWrapping) {
    EXPECT_EQ(saturating_add(kMaxU64 - 1, std::uint64_t{5}), kMaxU64);
    EXPECT_EQ(saturating_add(std::uint64_t{2}, std::uint64_t{3}), 5u);
    // Plain unsigned subtraction would wrap to a huge value here.
    EXPECT_EQ(saturating_sub(std::uint64_t{3}, std::uint64_t{5}), 0u);
    EXPECT_EQ(saturating_add(kMaxI64, std::int64_t{1}), kMaxI64);
    EXPECT_EQ(saturating_add(kMinI64, std::int64_t{-1}), kMinI64);
    EXPECT_EQ(saturating_add(std::int64_t{-4}, std::int64_t{10}), 6);
}

TEST(UnixTimeSeconds, AgreesWithTheCLibraryClock) {
    // Readings on both sides bracket the tested call, so a second that ticks over in between does
    // not fail the test.
    auto before = static_cast<std::uint64_t>(std::time(nullptr));
    auto now = unix_time_seconds();
    auto after = static_cast<std::uint64_t>(std::time(nullptr));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    // Read after the upper bound was taken, so just the lower bound is compared.
    EXPECT_EQ(system_clock().unix_millis() / 1000 >= before, true);
}
