#include "kestrelon/claude_code/probe_outcome.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace kestrelon::claude_code {
namespace {

constexpr std::string_view kUnavailable =
    "Claude subscription quotas are unavailable; check native CLI login and /usage support; nativeError=";
constexpr std::string_view kLoadFailed = "Claude /usage could not fetch subscription quotas; nativeError=";

struct ClassifyCase {
    const char* name;
    std::string screen;
    CheckLoadFailure check;
    std::optional<ProbeFailure> expected;

    friend void PrintTo(const ClassifyCase& row, std::ostream* out) { *out << row.name; }
};

class ClassifyNativeError : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyNativeError, FindsTheCliErrorOnTheScreen) {
    const auto& row = GetParam();
    EXPECT_EQ(classify_native_error(row.screen, row.check, platform::Environment{}), row.expected);
}

ProbeFailure unavailable(std::string_view line) {
    return {.message = std::string(kUnavailable) + std::string(line), .quotas_unavailable = true};
}

ProbeFailure load_failed(std::string_view detail, std::optional<std::uint64_t> retry = std::nullopt) {
    return {.message = std::string(kLoadFailed) + std::string(detail), .retry_after_seconds = retry};
}

std::string numbered_lines(int count) {
    std::string out;
    for (int i = 1; i <= count; ++i)
        out += "line " + std::to_string(i) + "\n";
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ClassifyNativeError,
    testing::Values(
        ClassifyCase{"NotLoggedInInAnyCase", "Claude Code\n  NOT Logged In   ·  run /login\n",
                     CheckLoadFailure::No, unavailable("NOT Logged In · run /login")},
        ClassifyCase{"EarlierLineWins", "Settings error in x\nPlease log in\n", CheckLoadFailure::No,
                     unavailable("Settings error in x")},
        ClassifyCase{"NativePhraseWinsOverLoadFailure",
                     "Failed to load usage data\n/usage is only available for subscription plans\n",
                     CheckLoadFailure::Yes, unavailable("/usage is only available for subscription plans")},
        ClassifyCase{"UnknownUsageCommand", "Unknown command: /usage", CheckLoadFailure::No,
                     unavailable("Unknown command: /usage")},
        ClassifyCase{"LoadFailureNeedsTheCheck", "Failed to load usage data\n", CheckLoadFailure::No,
                     std::nullopt},
        ClassifyCase{
            "LoadFailureWithRetryDelay",
            "Usage\n  Error: Failed to load usage data\n  Rate limited. Try again in 30 seconds\n"
            "  R to retry · Esc to cancel\n  after the hint\n",
            CheckLoadFailure::Yes,
            load_failed("Error: Failed to load usage data Rate limited. Try again in 30 seconds", 30)},
        ClassifyCase{"RetryDelayTooLargeIsDropped",
                     "Failed to load usage\nretry after 99999999999999999999s\nEsc to cancel",
                     CheckLoadFailure::Yes,
                     load_failed("Failed to load usage retry after 99999999999999999999s")},
        ClassifyCase{
            "LargestRetryDelayReads", "Failed to load usage\ntry again in 18446744073709551615 s",
            CheckLoadFailure::Yes,
            load_failed("Failed to load usage try again in 18446744073709551615 s", 18446744073709551615u)},
        ClassifyCase{
            "DetailKeepsEightLines", "Failed to load usage data\n" + numbered_lines(9), CheckLoadFailure::Yes,
            load_failed("Failed to load usage data line 1 line 2 line 3 line 4 line 5 line 6 line 7")},
        ClassifyCase{"DetailEndsAtThePrompt", "Failed to load usage data\nnetwork down\n  \u276f \n",
                     CheckLoadFailure::Yes, load_failed("Failed to load usage data network down")},
        ClassifyCase{"OfflineWording", "  Couldn't load usage data\n", CheckLoadFailure::Yes,
                     load_failed("Couldn't load usage data")},
        // The real CLI's screen when it cannot reach its service.
        ClassifyCase{"MarkedWithACross",
                     "  Settings   Status   Config   Usage   Stats\n\n  \u2718 Couldn't load usage data\n\n"
                     "                  r to retry \u00b7 esc to close\n",
                     CheckLoadFailure::Yes, load_failed("\u2718 Couldn't load usage data")},
        ClassifyCase{"LoadFailureMustStartTheLine", "note: failed to load usage data", CheckLoadFailure::Yes,
                     std::nullopt},
        ClassifyCase{"QuietScreen", "Current session\n12% used\n", CheckLoadFailure::Yes, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct RedactCase {
    const char* name;
    std::string text;
    std::string expected;

    friend void PrintTo(const RedactCase& row, std::ostream* out) { *out << row.name; }
};

class RedactProbeOutput : public testing::TestWithParam<RedactCase> {};

TEST_P(RedactProbeOutput, MasksWhatMustNotBeShown) {
    const platform::Environment environment{
        {{"ANTHROPIC_AUTH_TOKEN", "tok-9f8e"}, {"ANTHROPIC_API_KEY", ""}}};
    EXPECT_EQ(redact_probe_output(GetParam().text, environment), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RedactProbeOutput,
    testing::Values(RedactCase{"Empty", "", ""}, RedactCase{"OnlyBlanks", " \t\n\u00a0\u2003 ", ""},
                    RedactCase{"CollapsesWhiteSpace", "  a \r\n\t b\u3000c  ", "a b c"},
                    RedactCase{"EnvironmentValue", "token tok-9f8e and tok-9f8etok-9f8e",
                               "token [REDACTED] and [REDACTED][REDACTED]"},
                    RedactCase{"EmptyEnvironmentValueMasksNothing", "plain words", "plain words"},
                    RedactCase{"PasswordAssignment", "password=hunter2; next", "password=[REDACTED]; next"},
                    RedactCase{"QuotedJsonSecret", R"({"api_key": "abc def", "x": 1})",
                               R"({"api_key": [REDACTED], "x": 1})"},
                    RedactCase{"AuthorizationHeader", "Authorization: Bearer abc.def-ghi",
                               "Authorization: [REDACTED]"},
                    RedactCase{"BareBearer", "sent bearer xyz123 twice", "sent [REDACTED] twice"},
                    RedactCase{"ApiKey", "key sk-ant-api03-AbC_12-x9 done", "key [REDACTED] done"},
                    RedactCase{"UrlBeforeEmail", "see https://user:pw@example.com/x now", "see [URL] now"},
                    RedactCase{"Email", "signed in as Jane.Doe@example.com", "signed in as [email]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RedactProbeOutput, CapsTheTextAtSixHundredCharacters) {
    const platform::Environment none;
    const std::string exact(600, 'x');
    EXPECT_EQ(redact_probe_output(exact, none), exact);
    std::string wide;
    for (int i = 0; i < 601; ++i)
        wide += "\u00e9";
    EXPECT_EQ(redact_probe_output(wide, none), wide.substr(0, 1200) + "\u2026");
}

}  // namespace
}  // namespace kestrelon::claude_code
