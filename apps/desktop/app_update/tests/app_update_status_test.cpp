/*
 * Checks the status record as the interface sees it: its JSON form, how an error changes it, and
 * what a poisoned lock does. Table rows then cover the time format of the last check, and the
 * final test covers when release notes count as empty. RecordingEvents stands in for the event
 * sink, so the tests can count and compare what was sent.
 */
#include "kestrelon/app_update/app_update_status.hpp"

#include <gtest/gtest.h>

#include "kestrelon/app_update/app_update_manager.hpp"
#include "recording_events.hpp"

using namespace kestrelon::app_update;
using kestrelon::app_update::testing::poison;
using kestrelon::app_update::testing::RecordingEvents;

namespace {

TEST(AppUpdateStatus, NewManagerSerialisesIdleWithNineNullsInRecordOrder) {
    AppUpdateManager manager("0.1.29");
    const auto status = manager.current_status();
    ASSERT_TRUE(status);
    // Compares the dumped text rather than parsed JSON, so the order of the keys and the explicit
    // nulls are tested too.
    EXPECT_EQ(
        app_update_status_json(*status).dump(),
        R"({"state":"idle","currentVersion":"0.1.29","latestVersion":null,"latestBuildNumber":null,)"
        R"("publishedAt":null,"notes":null,"notesZhCn":null,"lastCheckedAt":null,"downloadedBytes":null,)"
        R"("totalBytes":null,"error":null})");
}

TEST(AppUpdateStatus, SetUpdateErrorKeepsTheReleaseFieldsAndClearsTheByteCounts) {
    AppUpdateManager manager("0.1.29");
    RecordingEvents events;
    // Starts from a download in progress with both byte counts set, so the test can tell cleared
    // fields from ones that were never filled.
    ASSERT_TRUE(manager.with_record([](AppUpdateRecord& record) {
        record.status.state = AppUpdateState::Downloading;
        record.status.latest_version = "v0.1.30";
        record.status.notes = "  Fixes  ";
        record.status.last_checked_at = "2026-12-18T03:00:00+00:00";
        record.status.downloaded_bytes = 2000;
        record.status.total_bytes = 3000;
    }));

    const auto message = manager.set_update_error(events, "Could not install the update: broken");
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, "Could not install the update: broken");
    const auto status = manager.current_status();
    EXPECT_EQ(status->state, AppUpdateState::Error);
    EXPECT_EQ(status->error, "Could not install the update: broken");
    EXPECT_EQ(status->latest_version, "v0.1.30");
    // The surrounding spaces must survive: an error leaves the notes exactly as they were.
    EXPECT_EQ(status->notes, "  Fixes  ");
    EXPECT_EQ(status->last_checked_at, "2026-12-18T03:00:00+00:00");
    EXPECT_EQ(status->downloaded_bytes, std::nullopt);
    EXPECT_EQ(status->total_bytes, std::nullopt);
    // Exactly one event, whose payload equals the status read back afterwards.
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].first, "app-update-status");
    EXPECT_EQ(events.events()[0].second, app_update_status_json(*status));
}

TEST(AppUpdateStatus, PoisonedLockStopsReadsAndErrorsWithoutAnEvent) {
    AppUpdateManager manager("0.1.29");
    RecordingEvents events;
    poison(manager);
    // Both calls must fail with the same text, and the empty event list shows that the failed
    // error was not announced.
    EXPECT_EQ(manager.current_status().error(), "app update status lock was poisoned");
    EXPECT_EQ(manager.set_update_error(events, "x").error(), "app update status lock was poisoned");
    EXPECT_TRUE(events.events().empty());
}

struct CheckedAtCase {
    const char* name;
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
    // GoogleTest picks this up by argument lookup and prints the row's name instead of its raw
    // bytes.
    friend void PrintTo(const CheckedAtCase& row, std::ostream* out) { *out << row.name; }
};

class CheckedAt : public ::testing::TestWithParam<CheckedAtCase> {};

TEST_P(CheckedAt, ShowsTheFewestFractionDigitsAndAnExplicitOffset) {
    EXPECT_EQ(format_checked_at(GetParam().seconds, GetParam().nanos), GetParam().text);
}

// Fractions grow in steps of three digits: 500,000,000 ns shows ".500" and a single nanosecond
// needs all nine. The two leap rows lie 86,401 whole seconds apart, from 23:59:59 on 28 February
// 2000 to midnight on 1 March, which works out only if 29 February is counted.
INSTANTIATE_TEST_SUITE_P(
    Rows, CheckedAt,
    ::testing::Values(
        CheckedAtCase{"WholeSecond", 1'766'026'800, 0, "2025-12-18T03:00:00+00:00"},
        CheckedAtCase{"Milliseconds", 1'766'026'800, 500'000'000, "2025-12-18T03:00:00.500+00:00"},
        CheckedAtCase{"Microseconds", 1'766'026'800, 123'456'000, "2025-12-18T03:00:00.123456+00:00"},
        CheckedAtCase{"Nanoseconds", 1'766'026'800, 1, "2025-12-18T03:00:00.000000001+00:00"},
        CheckedAtCase{"Epoch", 0, 0, "1970-01-01T00:00:00+00:00"},
        CheckedAtCase{"LeapDay", 951'782'399, 10'000'000, "2000-02-28T23:59:59.010+00:00"},
        CheckedAtCase{"AfterLeapDay", 951'868'800, 0, "2000-03-01T00:00:00+00:00"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ReleaseNotes, OnlyWhiteSpaceIsNullAndTextKeepsItsSpaces) {
    EXPECT_EQ(notes_or_null(""), std::nullopt);
    EXPECT_EQ(notes_or_null(" \t\r\n"), std::nullopt);
    // No-break space, ideographic space and line separator are white space too.
    EXPECT_EQ(notes_or_null("\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"), std::nullopt);
    // Blank notes become null, but notes with any text are returned untrimmed.
    EXPECT_EQ(notes_or_null("  Faster start  "), "  Faster start  ");
    // A zero-width space is not white space.
    EXPECT_EQ(notes_or_null("\xE2\x80\x8B"), "\xE2\x80\x8B");
}

}  // namespace
