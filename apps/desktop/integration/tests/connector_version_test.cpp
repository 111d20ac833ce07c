#include "kestrelon/integration/connector_version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace kestrelon::integration;

namespace {

struct OutputCase {
    const char* name;
    std::string output;
    std::expected<ConnectorVersionInfo, std::string> expected;
    friend void PrintTo(const OutputCase& row, std::ostream* out) { *out << row.name; }
};

class ConnectorVersionOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(ConnectorVersionOutput, ReadsTheLabelledLines) {
    EXPECT_EQ(connector_version_status(GetParam().output), GetParam().expected);
}

const std::string kNoVersion = "The Connector version output did not contain an installed version.";

INSTANTIATE_TEST_SUITE_P(
    Rows, ConnectorVersionOutput,
    testing::Values(
        OutputCase{"UpdateAvailableWithADatedLatestRelease",
                   "qor-agent-connector\nversion: 1.4.2\nlatest release: 1.5.0 (2026-01-10)\nstatus: update "
                   "available\n",
                   ConnectorVersionInfo{"1.4.2", "update_available", "1.5.0"}},
        OutputCase{"CapitalLabelAndVersionAloneIsUnavailable", "VERSION: V1.4.2",
                   ConnectorVersionInfo{"V1.4.2", "unavailable", std::nullopt}},
        OutputCase{"SameLatestReleaseIsUpToDateWithoutAStatus", "version: 1.5.0\r\nlatest release: 1.5.0\r\n",
                   ConnectorVersionInfo{"1.5.0", "up_to_date", "1.5.0"}},
        OutputCase{"OlderLatestReleaseIsNoUpdate", "version: 1.5.1\nlatest release: 1.5.0",
                   ConnectorVersionInfo{"1.5.1", "up_to_date", "1.5.0"}},
        OutputCase{"NewerLatestReleaseWithoutAStatusIsAnUpdate", "version: 1.5.1\nlatest release: 1.10.0",
                   ConnectorVersionInfo{"1.5.1", "update_available", "1.10.0"}},
        OutputCase{"UnavailableLatestReleaseIsNone",
                   "version: 1.4.2\nlatest release: Unavailable (offline)\nstatus: up to date",
                   ConnectorVersionInfo{"1.4.2", "up_to_date", std::nullopt}},
        OutputCase{"StatusAloneInAnyCase", "version: 1.4.2\nstatus: Update Available",
                   ConnectorVersionInfo{"1.4.2", "update_available", std::nullopt}},
        OutputCase{"EmptyVersionValueFails", "version:\nlatest release: 1.5.0", std::unexpected(kNoVersion)},
        OutputCase{"NoVersionLineFails", "nothing to say", std::unexpected(kNoVersion)},
        OutputCase{"BuildVersionIsNotTheVersionAndTheFirstVersionWins",
                   "build version: 9.9.9\nversion: 1.4.2\nversion: 2.0.0\nnoise without a colon",
                   ConnectorVersionInfo{"1.4.2", "unavailable", std::nullopt}},
        OutputCase{"LongVersionsAreCutTo120Characters",
                   "version: " + std::string(200, '7') + "\nlatest release: " + std::string(130, '8'),
                   ConnectorVersionInfo{std::string(120, '7'), "update_available", std::string(120, '8')}},
        OutputCase{"CutCountsCharactersNotBytes",
                   "version: " + std::string(20, 'v') +
                       [] {
                           std::string text;
                           for (int i = 0; i < 110; ++i)
                               text += "\xC3\xA9";
                           return text;
                       }(),
                   ConnectorVersionInfo{std::string(20, 'v') +
                                            [] {
                                                std::string text;
                                                for (int i = 0; i < 100; ++i)
                                                    text += "\xC3\xA9";
                                                return text;
                                            }(),
                                        "unavailable", std::nullopt}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ConnectorOutputField, TrimsTheValueAndIgnoresTheLabelsCase) {
    EXPECT_EQ(output_field_value("  Latest Release :  1.5.0  \r\n", "latest release"), "1.5.0");
    EXPECT_EQ(output_field_value("status:\n", "status"), "");
    EXPECT_EQ(output_field_value("url: https://host:1/x", "url"), "https://host:1/x");
    EXPECT_EQ(output_field_value("status up to date", "status"), std::nullopt);
}

struct CompareCase {
    const char* name;
    std::string candidate;
    std::string reference;
    bool newer;
    friend void PrintTo(const CompareCase& row, std::ostream* out) { *out << row.name; }
};

class ConnectorVersionCompare : public testing::TestWithParam<CompareCase> {};

TEST_P(ConnectorVersionCompare, FindsTheNewerVersion) {
    EXPECT_EQ(compare_connector_versions(GetParam().candidate, GetParam().reference), GetParam().newer);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConnectorVersionCompare,
                         testing::Values(CompareCase{"MissingPartCountsAsZero", "1.2.0", "1.2", false},
                                         CompareCase{"ExtraPartIsNewer", "1.2.1", "1.2", true},
                                         CompareCase{"LeadingCapitalV", "V2", "1.9.9", true},
                                         CompareCase{"NumericNotText", "1.10", "1.9", true},
                                         CompareCase{"SuffixAfterDigitsIsIgnored", "1.2.3-rc1", "1.2.3",
                                                     false},
                                         CompareCase{"EqualIsNotNewer", "1.2.3", "1.2.3", false},
                                         CompareCase{"TextWithoutNumbers", "beta", "alpha", true},
                                         CompareCase{"EmptyAgainstANumber", "", "1.0", false},
                                         CompareCase{"TextComparisonIgnoresCase", "Beta", "alpha", true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ConnectorVersionNumbers, SkipsPartsWithoutDigitsOrTooLong) {
    EXPECT_EQ(parse_version_numbers("  V1..2.x.3rc "), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(parse_version_numbers("1.1234567890123456789012345.2"), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(parse_version_numbers("vv18446744073709551615"),
              (std::vector<std::uint64_t>{18446744073709551615u}));
    EXPECT_TRUE(parse_version_numbers("").empty());
}

TEST(ConnectorVersionApply, ReplacesTheThreeFieldsAndLeavesTheCheckAlone) {
    StoredIntegration settings{.enhanced_version = "1.0",
                               .enhanced_latest_version = "1.1",
                               .enhanced_version_availability = "update_available",
                               .enhanced_last_checked_at = 77,
                               .enhanced_update_error = "old"};
    apply_connector_version(settings, ConnectorVersionInfo{"1.1", "up_to_date", std::nullopt});
    EXPECT_EQ(settings.enhanced_version, "1.1");
    EXPECT_EQ(settings.enhanced_latest_version, std::nullopt);
    EXPECT_EQ(settings.enhanced_version_availability, "up_to_date");
    EXPECT_EQ(settings.enhanced_last_checked_at, 77u);
    EXPECT_EQ(settings.enhanced_update_error, "old");
}

}  // namespace
