#include "kestrelon/claude_code/reset_time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace kestrelon::claude_code {
namespace {

// Wednesday 2026-12-16 at 10:00 in Berlin (09:00 UTC).
constexpr std::uint64_t kWednesdayTen = 1'797'411'600;

struct ResetCase {
    const char* name;
    const char* line;
    std::uint64_t now;
    std::uint64_t window;
    std::optional<std::uint64_t> expected;

    friend void PrintTo(const ResetCase& row, std::ostream* out) { *out << row.name; }
};

class ResetTime : public testing::TestWithParam<ResetCase> {};

// Times without a zone in parentheses are read in Berlin, so the rows do not depend on the machine.
TEST_P(ResetTime, ReadsTheLineAsAUnixTime) {
    const auto& row = GetParam();
    const auto berlin = platform::TimeZone::named("Europe/Berlin");
    ASSERT_TRUE(berlin);
    EXPECT_EQ(parse_reset_time(row.line, row.now, row.window, *berlin), row.expected);
}

constexpr std::uint64_t kFive = kFiveHourWindowSeconds;
constexpr std::uint64_t kWeek = kWeeklyWindowSeconds;
constexpr std::optional<std::uint64_t> kNone;

INSTANTIATE_TEST_SUITE_P(
    Rows, ResetTime,
    testing::Values(
        ResetCase{"RelativeHoursAndMinutes", "Resets in 4 hr 59 min", 1000, kFive, 1000 + 17'940},
        ResetCase{"RelativeWholeWindow", "  Resets in 5 hr", 1000, kFive, 1000 + 18'000},
        ResetCase{"RelativeBeyondWindow", "Resets in 6 hr", 1000, kFive, kNone},
        ResetCase{"RelativeZero", "Resets in 0 min", 1000, kFive, kNone},
        ResetCase{"RelativeSpacedUnits", "Resets in 2h 30m", 1000, kFive, 1000 + 9'000},
        ResetCase{"RelativeUnitsRunTogether", "Resets in 2h30m", 1000, kFive, 1000 + 9'000},
        ResetCase{"RelativeDaysOnWeek", "Resets in 6 days 23 hours", 1000, kWeek, 1000 + 601'200},
        ResetCase{"RelativeSecondsIgnoreLetterCase", "RESETS IN 90 SECS", 1000, kFive, 1000 + 90},
        ResetCase{"RelativeProductOverflows", "Resets in 18446744073709551615 d", 1000, kWeek, kNone},
        ResetCase{"RelativeNumberTooLong", "Resets in 18446744073709551616 s", 1000, kWeek, kNone},
        ResetCase{"RelativeSumOverflows", "Resets in 18446744073709551615 s 1 s", 1000, kWeek, kNone},
        ResetCase{"RelativeNeedsTheWordResets", "Reset in 2h", 1000, kFive, kNone},
        ResetCase{"RelativeNeverTriesAClockTime", "Resets in soon, 3pm", kWednesdayTen, kFive, kNone},
        ResetCase{"TwelveAmIsMidnight", "Resets 12am", kWednesdayTen, kWeek, 1'797'462'000},
        ResetCase{"TwelvePmIsNoon", "Resets 12pm", kWednesdayTen, kFive, 1'797'418'800},
        ResetCase{"ZeroAm", "Resets 0am", kWednesdayTen, kWeek, kNone},
        ResetCase{"ThirteenPm", "Resets 13pm", kWednesdayTen, kWeek, kNone},
        ResetCase{"TwentyFourHundred", "Resets 24:00", kWednesdayTen, kWeek, kNone},
        ResetCase{"TwentyFourHourClockInUtc", "Resets 13:30 (UTC)", kWednesdayTen, kFive, 1'797'427'800},
        ResetCase{"ClockLaterToday", "Resets 3:59pm (Europe/Berlin)", kWednesdayTen, kFive, 1'797'433'140},
        ResetCase{"ClockTomorrowBeyondWindow", "Resets 3:59pm (Europe/Berlin)", 1'797'435'000, kFive, kNone},
        ResetCase{"ZoneOfAnotherCase", "Resets 9am (europe/berlin)", kWednesdayTen, kWeek, kNone},
        ResetCase{"ZoneNotInDatabase", "Resets 9am (Mars/Olympus)", kWednesdayTen, kWeek, kNone},
        ResetCase{"NextMonday", "Resets Mon 9am", kWednesdayTen, kWeek, 1'797'840'000},
        ResetCase{"SameMondayLater", "Resets Monday 9am", 1'797'231'600, kWeek, 1'797'235'200},
        // 2026-01-06 at 12:00: the fifth has passed and stays in the past.
        ResetCase{"MonthDayPassed", "Resets Jan 5 at 10am", 1'767'697'200, kWeek, 1'767'603'600},
        ResetCase{"MonthDayWithYear", "Resets Jan 5, 2027 at 10am", 1'767'697'200, kWeek, 1'799'139'600},
        ResetCase{"FullMonthNameFallsToDaySearch", "Resets January 5 at 10am", 1'767'697'200, kWeek,
                  1'767'776'400},
        ResetCase{"ImpossibleDate", "Resets Feb 30 at 10am", kWednesdayTen, kWeek, kNone},
        // Read on 2026-12-30: the second of January is three days ahead, in the next year.
        ResetCase{"MonthDayAcrossNewYear", "Resets Jan 2, 10am", 1'798'628'400, kWeek, 1'798'880'400},
        // 02:30 does not exist in Berlin on 2026-03-29, so the next day's 02:30 is taken.
        ResetCase{"SkippedHourTriesTheNextDay", "Resets 2:30am", 1'774'738'800, kWeek, 1'774'830'600},
        // 02:30 happens twice on 2026-10-25; the first, still in summer time, counts.
        ResetCase{"RepeatedHourGivesTheEarlier", "Resets 2:30am", 1'792'879'200, kFive, 1'792'888'200},
        ResetCase{"WeekdayWithoutTime", "Resets Mon", kWednesdayTen, kWeek, kNone},
        ResetCase{"DateWithoutTime", "Resets Jan 5", kWednesdayTen, kWeek, kNone},
        ResetCase{"NothingToRead", "Resets soon", kWednesdayTen, kWeek, kNone}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrelon::claude_code
