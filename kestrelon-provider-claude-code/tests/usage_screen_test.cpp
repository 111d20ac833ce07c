/*
 * Checks the functions that read the text of the CLI's screens, with no process or terminal
 * involved. parse_usage_windows turns a usage screen into quota windows: one test compares a full
 * screen field by field, and a table covers the limits of headings, percentages and reset lines.
 * The remaining tests read the account from a status screen and tell API costs from subscription
 * limits. The time and the zone are fixed, so reset times come out the same on each machine.
 */
#include "kestrelon/claude_code/usage_screen.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrelon::claude_code {
namespace {

using usage::QuotaWindow;

// Wednesday 2026-12-16 at 10:00 in Berlin.
constexpr std::uint64_t kNow = 1'797'411'600;

platform::TimeZone berlin() {
    return *platform::TimeZone::named("Europe/Berlin");
}

TEST(UsageScreen, ReadsTheSessionAndWeeklyWindowsOfAFullScreen) {
    // Holds what a real screen brings along: a banner, tabs, bars, a carriage return after the
    // first heading, and sections that must not become windows.
    const std::string screen =
        " ▐▛███▜▌   Claude Code v2.1.351\n"
        "\n"
        "> /usage\n"
        "  Status   Config   Usage\n"
        "\n"
        "  Current session\r\n"
        "  ███████▌                                           15% used\n"
        "  Resets 3:59pm (Europe/Berlin)\n"
        "\n"
        "  Current week (all models)\n"
        "  ██████████████▌                                    29.5% used\n"
        "  Resets Dec 21, 9am (Europe/Berlin)\n"
        "\n"
        "  Current week (Sonnet only)\n"
        "  ██                                                 4% used\n"
        "  Resets Dec 21, 9am (Europe/Berlin)\n"
        "\n"
        "  Extra usage\n"
        "  Extra usage not enabled · /extra-usage to enable\n"
        "\n"
        "  Esc to cancel";
    const auto windows = parse_usage_windows(screen, kNow, berlin());
    ASSERT_TRUE(windows);
    // From 10:00 to 3:59pm is 21,540 s, so the session ends at 1,797,411,600 + 21,540 =
    // 1,797,433,140. Dec 21, 9am is five days less one hour away, 428,400 s, which gives
    // 1,797,840,000. The durations are five hours and seven days in minutes. The "Sonnet only"
    // week and the extra usage section give no window.
    EXPECT_EQ(*windows, (std::vector<QuotaWindow>{
                            {.id = "five_hour",
                             .role = "primary",
                             .used_percent = 15,
                             .remaining_percent = 85,
                             .resets_at = 1'797'433'140,
                             .duration_minutes = 300},
                            {.id = "seven_day",
                             .role = "secondary",
                             .used_percent = 29.5,
                             .remaining_percent = 70.5,
                             .resets_at = 1'797'840'000,
                             .duration_minutes = 10'080},
                        }));
}

// A row gives the windows as (id, used percent, has a reset time), or none for no result.
struct ScreenCase {
    const char* name;
    std::string screen;
    // An empty optional asks for no result at all; the flag in each tuple says whether a reset
    // time was read, not which one.
    std::optional<std::vector<std::tuple<std::string, double, bool>>> windows;

    friend void PrintTo(const ScreenCase& row, std::ostream* out) { *out << row.name; }
};

class UsageScreenRows : public testing::TestWithParam<ScreenCase> {};

TEST_P(UsageScreenRows, GivesTheWindowsOrNoResult) {
    const auto& row = GetParam();
    const auto windows = parse_usage_windows(row.screen, kNow, berlin());
    if (!row.windows) {
        EXPECT_FALSE(windows) << windows->size() << " windows";
        return;
    }
    ASSERT_TRUE(windows);
    std::vector<std::tuple<std::string, double, bool>> seen;
    for (const auto& window : *windows) {
        seen.emplace_back(window.id, *window.used_percent, window.resets_at.has_value());
        // Holds for either wording on the screen: "40% left" has to come out as 60 used and 40
        // remaining.
        EXPECT_EQ(*window.remaining_percent, 100 - *window.used_percent);
    }
    EXPECT_EQ(seen, *row.windows);
}

using Windows = std::vector<std::tuple<std::string, double, bool>>;
// Also the answer for a screen that has a weekly window but no session window.
const std::optional<Windows> kNoResult;

// Makes lines of bar characters without a heading or a percentage, used to push the percentage a
// known distance below its heading.
std::string filler(int lines) {
    std::string out;
    for (int i = 0; i < lines; ++i)
        out += "  ░░░░\n";
    return out;
}

// A percentage belongs to the nearest heading above it, within eleven lines: filler(10) puts "9%
// used" on the eleventh line, where it is found, and filler(11) on the twelfth, where it is not.
// Other headings close a section early, so their "50% used" is not taken for the session. A value
// of 150 discards the whole result, the valid session window included, while "1000%" reads as its
// last three digits, 000, and gives 0. A reset line that yields no time leaves the window without
// one.
INSTANTIATE_TEST_SUITE_P(
    Rows, UsageScreenRows,
    testing::Values(
        ScreenCase{"LeftCountsAsRemaining", "Current session\n40% left", Windows{{"five_hour", 60, false}}},
        ScreenCase{"SpacesAroundThePercentSign", "Session limit\n12.5 % USED",
                   Windows{{"five_hour", 12.5, false}}},
        ScreenCase{"MiddleDotWeeklyHeading", "Current session\n1% used\nWeekly · all models\n3% consumed",
                   Windows{{"five_hour", 1, false}, {"seven_day", 3, false}}},
        ScreenCase{"PercentAboveHundredSpoilsAll",
                   "Current session\n10% used\nCurrent week (all models)\n150% used", kNoResult},
        ScreenCase{"FourDigitsReadFromTheLastThree", "Current session\n1000% used",
                   Windows{{"five_hour", 0, false}}},
        ScreenCase{"DigitsOfAnotherScriptDoNotRead", "Current session\n\u0661\u0662% used", kNoResult},
        ScreenCase{"HeadingWithoutPercentIsSkipped",
                   "Current week (all models)\n  loading…\n\nCurrent session\n12% used",
                   Windows{{"five_hour", 12, false}}},
        ScreenCase{"PerModelHeadingEndsTheSectionAbove",
                   "Current session\nCurrent week (Sonnet only)\n50% used", kNoResult},
        ScreenCase{"ContributionsEndTheSection",
                   "Current session\n  What's contributing to your usage\n50% used", kNoResult},
        ScreenCase{"ExtraUsageEndsTheSection", "Current session\n  Extra usage\n50% used", kNoResult},
        ScreenCase{"HeadingTwiceGivesTwoWindows", "Current session\n5% used\n\nCurrent session\n7% used",
                   Windows{{"five_hour", 5, false}, {"five_hour", 7, false}}},
        ScreenCase{"ElevenLinesBelowTheHeadingAreSearched", "Current session\n" + filler(10) + "9% used",
                   Windows{{"five_hour", 9, false}}},
        ScreenCase{"TheTwelfthLineBelowIsNot", "Current session\n" + filler(11) + "9% used", kNoResult},
        ScreenCase{"OnlyAWeeklyWindow", "Current week (all models)\n30% used", kNoResult},
        ScreenCase{"ResetWithoutATimeKeepsTheWindow", "Current session\n12% used\nResets soon",
                   Windows{{"five_hour", 12, false}}},
        ScreenCase{"ResetLineMayLackTheS", "Current session\n12% used\n  Reset in 2h",
                   Windows{{"five_hour", 12, false}}},
        ScreenCase{"RelativeResetIsRead", "Current session\n12% used\nResets in 2 hr",
                   Windows{{"five_hour", 12, true}}},
        // Read on 16 December, "Dec 15" lies in the past, so the session window is dropped.
        ScreenCase{"PassedResetDropsTheWindow", "Current session\n12% used\nResets Dec 15, 10am", kNoResult},
        ScreenCase{"NoHeadingAtAll", "Loading usage…", kNoResult}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccountIdentity, ReadsTheStatusScreensEmailInLowerCaseAndTheTrimmedOrganisation) {
    const auto identity = read_account_identity(
        " Version: 2.1.351\n"
        " Login method: Claude Max Account\n"
        " Organization:   Acme Research   \n"
        " Email: Jane.Doe@Example.COM\n");
    // The address is put in lower case, whereas the organisation keeps its capitals and loses just
    // the spaces around it.
    EXPECT_EQ(identity.email, "jane.doe@example.com");
    EXPECT_EQ(identity.organization, "Acme Research");

    // "account:" works as a label too, and the address ends at the first space after it.
    const auto account_form = read_account_identity("account: someone@example.org trailing words");
    EXPECT_EQ(account_form.email, "someone@example.org");
    EXPECT_EQ(account_form.organization, std::nullopt);

    // The two parts are read independently: a text that is no address leaves the email empty
    // without costing the organisation, here under its short label "Org:".
    const auto organisation_only = read_account_identity("Org: Solo\nEmail: not an address\n");
    EXPECT_EQ(organisation_only.email, std::nullopt);
    EXPECT_EQ(organisation_only.organization, "Solo");

    // An address without a label in front is ignored, so that one mentioned in running text does
    // not become the account.
    EXPECT_EQ(read_account_identity("the mail someone@example.org\n"), AccountIdentity{});
}

// It takes both the billing label and a total or estimated cost. A "current session" heading
// outweighs them, since such a screen does show subscription limits, and a cost without the label
// proves nothing. The texts given here are already in lower case.
TEST(UsageScreen, TellsApiBillingCostsFromASubscriptionScreen) {
    EXPECT_TRUE(shows_api_billing_costs("api usage billing\ntotal cost: $0.12"));
    EXPECT_TRUE(shows_api_billing_costs("api usage billing\nestimated cost: $0.12"));
    EXPECT_FALSE(shows_api_billing_costs("api usage billing\ncurrent session\ntotal cost: $0.12"));
    EXPECT_FALSE(shows_api_billing_costs("total cost: $0.12"));
}

}  // namespace
}  // namespace kestrelon::claude_code
