#include "kestrelon/workbuddy/workbuddy_time.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <ostream>

namespace kestrelon::workbuddy {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct TimeCase {
    const char* name;
    const char* object;
    std::optional<std::uint64_t> expected;
    friend void PrintTo(const TimeCase& row, std::ostream* out) { *out << row.name; }
};

class ParseWorkBuddyTime : public testing::TestWithParam<TimeCase> {};

TEST_P(ParseWorkBuddyTime, ReadsTheFirstMemberThatGivesATime) {
    constexpr std::array<std::string_view, 2> kNames{"CycleEndTime", "cycleEndTime"};
    EXPECT_EQ(parse_workbuddy_time(json::parse(GetParam().object), kNames), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ParseWorkBuddyTime,
    testing::Values(
        TimeCase{"WholeSeconds", R"({"CycleEndTime": 1767196799})", 1'767'196'799},
        TimeCase{"MillisecondsAreDividedAndRounded", R"({"CycleEndTime": 1767196799500})", 1'767'196'800},
        TimeCase{"NumericTextIsTrimmed", R"({"CycleEndTime": " 1767196799.4 "})", 1'767'196'799},
        TimeCase{"WallTextIsReadAtUtcPlusEight", R"({"CycleEndTime": "2026-12-31 23:59:59"})", 1'798'732'799},
        TimeCase{"Rfc3339WithZIsUtcAndDropsTheFraction", R"({"CycleEndTime": "2026-12-31T15:59:59.900Z"})",
                 1'798'732'799},
        TimeCase{"Rfc3339WithOffset", R"({"CycleEndTime": "2026-12-31T23:59:59+08:00"})", 1'798'732'799},
        TimeCase{"FirstMemberWinsEvenWhenEarlier", R"({"CycleEndTime": 100, "cycleEndTime": 1767196799})",
                 100},
        TimeCase{"UnreadableFirstMemberPassesOn", R"({"CycleEndTime": "soon", "cycleEndTime": 42})", 42},
        TimeCase{"NegativeGivesNothing", R"({"CycleEndTime": -5})", std::nullopt},
        TimeCase{"BeforeNineteenSeventyGivesNothing", R"({"CycleEndTime": "1970-01-01 07:59:59"})",
                 std::nullopt},
        TimeCase{"ImpossibleDateGivesNothing", R"({"CycleEndTime": "2026-02-30 00:00:00"})", std::nullopt},
        TimeCase{"BooleanGivesNothing", R"({"CycleEndTime": true})", std::nullopt},
        TimeCase{"NotAnObjectGivesNothing", R"([1767196799])", std::nullopt},
        TimeCase{"AtTwoToTheSixtyFourMillisStopsAtTheLargestValue",
                 R"({"CycleEndTime": 1.8446744073709551616e22})", kMax},
        TimeCase{"AboveTwoToTheSixtyFourGivesNothing", R"({"CycleEndTime": 1e30})", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WorkBuddySecondsFromNumber, RoundsHalvesAwayFromZeroAndClampsAtTheTop) {
    EXPECT_EQ(workbuddy_seconds_from_number(1.5), 2u);
    EXPECT_EQ(workbuddy_seconds_from_number(1.7e12), 1'700'000'000u);
    // Just below the millisecond threshold stays seconds.
    EXPECT_EQ(workbuddy_seconds_from_number(99'999'999'999.0), 99'999'999'999u);
    EXPECT_EQ(workbuddy_seconds_from_number(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(workbuddy_seconds_from_number(std::numeric_limits<double>::infinity()), std::nullopt);
}

TEST(WorkBuddyCalendarDate, IsTheDayAtUtcPlusEight) {
    // 2026-12-16 23:30 UTC is already the 17th in China.
    EXPECT_EQ(workbuddy_calendar_date(1'797'463'800), "2026-12-17");
    EXPECT_EQ(workbuddy_calendar_date(1'797'436'800 - 1), "2026-12-16");
    EXPECT_EQ(workbuddy_calendar_date(0), "1970-01-01");
}

}  // namespace
}  // namespace kestrelon::workbuddy
