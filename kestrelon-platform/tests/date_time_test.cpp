/*
 * Checks RFC 3339 parsing from one table, where each row pairs a text with its UTC time in
 * milliseconds or with no value when the text must be refused. A single parameterised test takes
 * both branches, so a new format rule needs just a new row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "kestrelon/platform/date_time.hpp"

using namespace kestrelon::platform;

namespace {

struct Rfc3339Case {
    const char* name;
    const char* text;
    // Empty means that the parser must refuse the text.
    std::optional<std::int64_t> millis;

    // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its
    // raw bytes.
    friend void PrintTo(const Rfc3339Case& row, std::ostream* out) { *out << row.name; }
};

class Rfc3339 : public testing::TestWithParam<Rfc3339Case> {};

TEST_P(Rfc3339, ReadsTheMomentInUtcMilliseconds) {
    auto parsed = parse_rfc3339(GetParam().text);
    if (!GetParam().millis) {
        // The streamed part is evaluated only when the expectation fails, that is when a value
        // exists to dereference.
        EXPECT_FALSE(parsed) << parsed->seconds;
        return;
    }
    ASSERT_TRUE(parsed);
    // Offsets are subtracted: 23:00 on 30 November at -10:30 is 09:30 UTC on 1 December. Extra
    // fraction digits are cut, not rounded, so .9999999999 gives 999. Second 60 runs into the next
    // minute, and half a second before the epoch is -500.
    EXPECT_EQ(parsed->millis(), *GetParam().millis);
}

// 2025-12-01T09:30:00Z is 1764581400 seconds after the epoch.
INSTANTIATE_TEST_SUITE_P(
    Rows, Rfc3339,
    testing::Values(Rfc3339Case{"UpperZ", "2025-12-01T09:30:00Z", 1'764'581'400'000},
                    Rfc3339Case{"LowerSeparatorAndZone", "2025-12-01t09:30:00z", 1'764'581'400'000},
                    Rfc3339Case{"BlankSeparator", "2025-12-01 09:30:00Z", 1'764'581'400'000},
                    Rfc3339Case{"EastOffset", "2025-12-01T10:30:00+01:00", 1'764'581'400'000},
                    Rfc3339Case{"WestOffsetAcrossMidnight", "2025-11-30T23:00:00-10:30", 1'764'581'400'000},
                    Rfc3339Case{"MillisecondFraction", "2025-12-01T09:30:00.125Z", 1'764'581'400'125},
                    Rfc3339Case{"LongFractionIsCutOff", "2025-12-01T09:30:00.9999999999Z", 1'764'581'400'999},
                    Rfc3339Case{"LeapSecond", "2016-12-31T23:59:60.5Z", 1'483'228'800'500},
                    Rfc3339Case{"LeapDay", "2024-02-29T00:00:00Z", 1'709'164'800'000},
                    Rfc3339Case{"BeforeTheEpoch", "1969-12-31T23:59:59.5Z", -500},
                    Rfc3339Case{"NoZone", "2025-12-01T09:30:00", std::nullopt},
                    Rfc3339Case{"DateOnly", "2025-12-01", std::nullopt},
                    Rfc3339Case{"ImpossibleDay", "2025-02-29T00:00:00Z", std::nullopt},
                    Rfc3339Case{"HourOutOfRange", "2025-12-01T24:00:00Z", std::nullopt},
                    Rfc3339Case{"OffsetWithoutColon", "2025-12-01T09:30:00+0100", std::nullopt},
                    Rfc3339Case{"EmptyFraction", "2025-12-01T09:30:00.Z", std::nullopt},
                    Rfc3339Case{"TrailingText", "2025-12-01T09:30:00Z ", std::nullopt},
                    Rfc3339Case{"ShortYear", "25-12-01T09:30:00Z", std::nullopt},
                    Rfc3339Case{"Empty", "", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
