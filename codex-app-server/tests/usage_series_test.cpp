/*
 * Runs account usage answers through build_daily_usage_series and compares the result, turned back
 * into JSON, with the text a row expects. An answer is taken whole or not at all: one bad day or
 * summary member makes the entire call return InvalidStatistics. The helpers answer and usage
 * write the input and output forms of the same data, so a row names only its buckets and, if
 * needed, its summary. A second table fixes the text that profile_error_text gives for an error.
 */
#include "kestrelon/codex_app_server/usage_series.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrelon::codex {
namespace {

using nlohmann::json;

struct SeriesCase {
    // Becomes part of the gtest test name, so it must be unique within the table and made of
    // letters, digits or underscores.
    std::string name;
    std::string value;     // the answer as JSON text
    std::string expected;  // the AccountUsage JSON, or empty when the answer must be rejected

    // gtest finds this through argument-dependent lookup, so a failing row is reported by its name
    // instead of by the raw bytes of the struct.
    friend void PrintTo(const SeriesCase& row, std::ostream* out) { *out << row.name; }
};

class DailyUsageSeries : public testing::TestWithParam<SeriesCase> {};

TEST_P(DailyUsageSeries, BuildsOrRejectsTheWholeAnswer) {
    const auto& row = GetParam();
    auto built = build_daily_usage_series(json::parse(row.value), "app_server");
    if (row.expected.empty()) {
        // The streamed part is evaluated only when the assertion fails, which is when a value
        // exists, so *built is not read on the error path.
        ASSERT_FALSE(built) << json(*built).dump();
        // Compares the whole error, so the status must be 0 as well as the kind being right.
        EXPECT_EQ(built.error(), (ProfileServiceError{ProfileServiceErrorKind::InvalidStatistics, 0}));
    } else {
        // ASSERT rather than EXPECT, because the next line dereferences built and must not run
        // without a value.
        ASSERT_TRUE(built) << profile_error_text(built.error());
        // Comparing parsed JSON ignores the order of object members but not that of the buckets
        // array, so the date order is still checked.
        EXPECT_EQ(json(*built), json::parse(row.expected));
    }
}

// Wraps bucket entries and summary members into a full answer, so the rows show only what differs.
std::string answer(const std::string& buckets, const std::string& summary = R"({"lifetimeTokens":10})") {
    // The pieces are joined as text, not as JSON values, so that a number reaches the parser
    // exactly as the row spells it. 1.0, 1e3 and 9223372036854775808 depend on this.
    return R"({"summary":)" + summary + R"(,"dailyUsageBuckets":)" + buckets + "}";
}

// The default summary is what the default of answer turns into: a peakDailyTokens that was absent
// comes out as null. A row can therefore pair answer(b) with usage(b) and leave both summaries
// out.
std::string usage(const std::string& buckets,
                  const std::string& summary = R"({"lifetimeTokens":10,"peakDailyTokens":null})") {
    return R"({"dailyUsageBuckets":)" + buckets +
           R"(,"schema":"account_daily_v1","source":"app_server","summary":)" + summary + "}";
}

// Token counts run from 0 to 9223372036854775807, the largest signed 64-bit value, and one more is
// rejected. They must also be written as integers, so 1.0 fails although it is a whole number. A
// day listed twice with 100 tokens is kept once, while 100 and then 120 contradict each other and
// reject the answer. A threadUsage of null is ignored, but an object there is rejected.
INSTANTIATE_TEST_SUITE_P(
    Rows, DailyUsageSeries,
    testing::Values(
        SeriesCase{"MissingDaysAreNotMadeUp",
                   answer(R"([{"startDate":"2025-03-01","tokens":5},{"startDate":"2025-03-03","tokens":7}])"),
                   usage(R"([{"startDate":"2025-03-01","tokens":5},{"startDate":"2025-03-03","tokens":7}])")},
        SeriesCase{"DaysComeOutInDateOrder",
                   answer(R"([{"startDate":"2025-03-03","tokens":7},{"startDate":"2024-12-31","tokens":5}])"),
                   usage(R"([{"startDate":"2024-12-31","tokens":5},{"startDate":"2025-03-03","tokens":7}])")},
        SeriesCase{
            "RepeatedDayWithSameTokensIsKeptOnce",
            answer(R"([{"startDate":"2025-03-01","tokens":100},{"startDate":"2025-03-01","tokens":100}])"),
            usage(R"([{"startDate":"2025-03-01","tokens":100}])")},
        SeriesCase{
            "RepeatedDayWithOtherTokensRejects",
            answer(R"([{"startDate":"2025-03-01","tokens":100},{"startDate":"2025-03-01","tokens":120}])"),
            ""},
        SeriesCase{"EmptyDaysKeepSummary",
                   answer("[]", R"({"lifetimeTokens":0,"peakDailyTokens":9223372036854775807})"),
                   usage("[]", R"({"lifetimeTokens":0,"peakDailyTokens":9223372036854775807})")},
        SeriesCase{"SummaryTotalsMayBeAbsentOrNull", answer("[]", R"({"peakDailyTokens":null})"),
                   usage("[]", R"({"lifetimeTokens":null,"peakDailyTokens":null})")},
        SeriesCase{
            "OtherMembersAndNullThreadUsageAreIgnored",
            R"({"threadUsage":null,"extra":[1],"summary":{"lifetimeTokens":10},"dailyUsageBuckets":[]})",
            usage("[]")},
        SeriesCase{"LargestTokenCountIsAccepted",
                   answer(R"([{"startDate":"2025-03-01","tokens":9223372036854775807}])"),
                   usage(R"([{"startDate":"2025-03-01","tokens":9223372036854775807}])")},
        SeriesCase{"LeapDayIsACalendarDate", answer(R"([{"startDate":"2024-02-29","tokens":1}])"),
                   usage(R"([{"startDate":"2024-02-29","tokens":1}])")},

        SeriesCase{"NotAnObject", "[]", ""}, SeriesCase{"EmptyObject", "{}", ""},
        SeriesCase{"ThreadUsageAnswer", R"({"threadUsage":{},"summary":{},"dailyUsageBuckets":[]})", ""},
        SeriesCase{"SummaryMissing", R"({"dailyUsageBuckets":[]})", ""},
        SeriesCase{"SummaryNotAnObject", answer("[]", "[]"), ""},
        SeriesCase{"BucketsMissing", R"({"summary":{}})", ""},
        SeriesCase{"BucketsNotAList", answer("{}"), ""}, SeriesCase{"BucketNotAnObject", answer("[1]"), ""},
        SeriesCase{"BucketEmptyObject", answer("[{}]"), ""},
        SeriesCase{"DateWithoutLeadingZeros", answer(R"([{"startDate":"2025-3-7","tokens":1}])"), ""},
        SeriesCase{"DateThatDoesNotExist", answer(R"([{"startDate":"2025-02-30","tokens":1}])"), ""},
        SeriesCase{"DateWithTime", answer(R"([{"startDate":"2025-03-07T00:00:00Z","tokens":1}])"), ""},
        SeriesCase{"DateWithSpace", answer(R"([{"startDate":" 2025-03-07","tokens":1}])"), ""},
        SeriesCase{"DateNotAText", answer(R"([{"startDate":20250307,"tokens":1}])"), ""},
        SeriesCase{"DateMissing", answer(R"([{"tokens":1}])"), ""},
        SeriesCase{"TokensNegative", answer(R"([{"startDate":"2025-03-07","tokens":-1}])"), ""},
        SeriesCase{"TokensWithFraction", answer(R"([{"startDate":"2025-03-07","tokens":1.0}])"), ""},
        SeriesCase{"TokensWithExponent", answer(R"([{"startDate":"2025-03-07","tokens":1e3}])"), ""},
        SeriesCase{"TokensAboveSignedRange",
                   answer(R"([{"startDate":"2025-03-07","tokens":9223372036854775808}])"), ""},
        SeriesCase{"TokensAsText", answer(R"([{"startDate":"2025-03-07","tokens":"5"}])"), ""},
        SeriesCase{"TokensMissing", answer(R"([{"startDate":"2025-03-07"}])"), ""},
        SeriesCase{"LifetimeNegative", answer("[]", R"({"lifetimeTokens":-1})"), ""},
        SeriesCase{"LifetimeWithFraction", answer("[]", R"({"lifetimeTokens":1.0})"), ""},
        SeriesCase{"PeakAsText", answer("[]", R"({"peakDailyTokens":"3"})"), ""},
        SeriesCase{
            "OneBadDayAmongGoodOnes",
            answer(R"([{"startDate":"2025-03-01","tokens":5},{"startDate":"2025-03-02","tokens":-5}])"), ""}),
    [](const auto& row) { return row.param.name; });

// The rows all pass "app_server", so a source fixed inside the builder would go unnoticed there.
// The schema stays the same for another source. gtest registers the rows as Rows/DailyUsageSeries,
// which keeps this plain TEST apart from their fixture.
TEST(DailyUsageSeries, KeepsTheSourceItWasGiven) {
    auto built = build_daily_usage_series(json::parse(answer("[]")), "profile_api");
    ASSERT_TRUE(built);
    EXPECT_EQ(built->source, "profile_api");
    EXPECT_EQ(built->schema, "account_daily_v1");
}

struct ErrorTextCase {
    std::string name;
    // The number is the HTTP status, which the rows set only for HttpStatus and leave at 0 for the
    // other kinds.
    ProfileServiceError error;
    std::string text;

    friend void PrintTo(const ErrorTextCase& row, std::ostream* out) { *out << row.name; }
};

class ProfileErrorText : public testing::TestWithParam<ErrorTextCase> {};

TEST_P(ProfileErrorText, MatchesTheKind) {
    EXPECT_EQ(profile_error_text(GetParam().error), GetParam().text);
}

// 599 has no standard reason phrase, so its row fixes the placeholder that stands in the phrase's
// position.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProfileErrorText,
    testing::Values(
        ErrorTextCase{"NotFound",
                      {ProfileServiceErrorKind::HttpStatus, 404},
                      "Account request failed (HTTP 404 Not Found)"},
        ErrorTextCase{"Unauthorized",
                      {ProfileServiceErrorKind::HttpStatus, 401},
                      "Account request failed (HTTP 401 Unauthorized)"},
        ErrorTextCase{"ServiceUnavailable",
                      {ProfileServiceErrorKind::HttpStatus, 503},
                      "Account request failed (HTTP 503 Service Unavailable)"},
        ErrorTextCase{"StatusWithoutReasonPhrase",
                      {ProfileServiceErrorKind::HttpStatus, 599},
                      "Account request failed (HTTP 599 <unknown status code>)"},
        ErrorTextCase{"Timeout", {ProfileServiceErrorKind::Timeout, 0}, "Account request timed out"},
        ErrorTextCase{"Connect", {ProfileServiceErrorKind::Connect, 0}, "Account request could not connect"},
        ErrorTextCase{
            "Transport", {ProfileServiceErrorKind::Transport, 0}, "Account response transport failed"},
        ErrorTextCase{"StatsUnavailable",
                      {ProfileServiceErrorKind::StatsUnavailable, 0},
                      "Profile service temporarily could not load token statistics"},
        ErrorTextCase{"InvalidStatistics",
                      {ProfileServiceErrorKind::InvalidStatistics, 0},
                      "Profile token statistics are unavailable or invalid"},
        ErrorTextCase{"PlanUnavailable",
                      {ProfileServiceErrorKind::PlanUnavailable, 0},
                      "Current subscription plan is unavailable or invalid"}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace kestrelon::codex
