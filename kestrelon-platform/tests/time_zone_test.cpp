/*
 * Checks the conversions between Unix seconds and local calendar time, and the date arithmetic
 * beneath them. Zones are looked up by name first; a lookup, date or instant that doesn't exist
 * comes back empty instead of being adjusted to a near one.
 */
#include "kestrelon/platform/time_zone.hpp"

#include <gtest/gtest.h>

using namespace kestrelon::platform;

namespace {

TEST(TimeZone, FindsZonesOnlyByTheirExactName) {
    EXPECT_TRUE(TimeZone::named("Europe/Berlin"));
    EXPECT_TRUE(TimeZone::named("UTC"));
    EXPECT_FALSE(TimeZone::named("europe/berlin"));
    EXPECT_FALSE(TimeZone::named("Mars/Olympus"));
    // A name that climbs out of a folder must not be found, even where such a file exists.
    EXPECT_FALSE(TimeZone::named("../../etc/passwd"));
    EXPECT_FALSE(TimeZone::named(""));
}

TEST(TimeZone, TellsTheLocalDateAcrossMidnight) {
    const auto berlin = *TimeZone::named("Europe/Berlin");
    // 2026-12-31T23:30:00Z is already the new year in Berlin.
    EXPECT_EQ(berlin.date_at(1'798'759'800), (CivilDate{2027, 1, 1}));
    EXPECT_EQ(TimeZone::named("UTC")->date_at(1'798'759'800), (CivilDate{2026, 12, 31}));
    // An instant too far ahead yields no date.
    EXPECT_FALSE(berlin.date_at(253'402'300'800));
}

TEST(TimeZone, GivesTheEarlierInstantOfARepeatedHourAndNoneForASkippedOne) {
    const auto berlin = *TimeZone::named("Europe/Berlin");
    // Clocks went from 02:00 to 03:00 on 2026-03-29 and from 03:00 back to 02:00 on 2026-10-25.
    EXPECT_FALSE(berlin.instant_of({2026, 3, 29}, 2, 30));
    // 03:00 is the first local time after the gap, at UTC+2, hence 01:00Z. The skipped 02:30 is
    // not moved to it.
    EXPECT_EQ(berlin.instant_of({2026, 3, 29}, 3, 0), 1'774'746'000);
    // The later 02:30, in winter time, would be 3600 seconds more.
    EXPECT_EQ(berlin.instant_of({2026, 10, 25}, 2, 30), 1'792'888'200);  // 00:30Z, still summer time
    EXPECT_EQ(berlin.instant_of({2026, 7, 1}, 9, 0), 1'782'889'200);
    EXPECT_FALSE(berlin.instant_of({2026, 2, 30}, 9, 0));
    EXPECT_FALSE(berlin.instant_of({2026, 7, 1}, 24, 0));
    EXPECT_FALSE(berlin.instant_of({2026, 7, 1}, 9, 60));
}

TEST(CivilDate, AddsDaysAndNamesWeekdaysFromMonday) {
    EXPECT_EQ(add_days({2026, 12, 30}, 3), (CivilDate{2027, 1, 2}));
    // 2028 is a leap year, so the day before 1 March is the 29th.
    EXPECT_EQ(add_days({2028, 3, 1}, -1), (CivilDate{2028, 2, 29}));
    EXPECT_EQ(weekday_index({2026, 12, 14}), 0u);  // a Monday
    EXPECT_EQ(weekday_index({2026, 12, 20}), 6u);
    EXPECT_EQ(days_since_epoch({1970, 1, 2}), 1);
    EXPECT_FALSE(is_valid_date({2027, 2, 29}));
    EXPECT_TRUE(is_valid_date({2028, 2, 29}));
    EXPECT_FALSE(is_valid_date({2026, 13, 1}));
}

}  // namespace
