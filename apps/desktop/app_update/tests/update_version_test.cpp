/*
 * Pins how the updater reads and orders version texts, using tables of cases. Texts go through
 * parse_update_version, and parsed pairs go to is_newer_release, which decides whether a release
 * is offered. The last suite covers texts that must not parse and the error they give.
 */
#include "kestrelon/app_update/update_version.hpp"

#include <gtest/gtest.h>

using namespace kestrelon::app_update;

namespace {

struct NewerCase {
    const char* name;
    const char* candidate;
    bool newer;
    friend void PrintTo(const NewerCase& row, std::ostream* out) { *out << row.name; }
};

class AgainstRunningRelease : public ::testing::TestWithParam<NewerCase> {};

TEST_P(AgainstRunningRelease, IsNewerOnlyByPrecedence) {
    const auto running = parse_update_version("0.1.29");
    const auto candidate = parse_update_version(GetParam().candidate);
    // error() may be read only when candidate holds no value, hence the choice inside the message.
    ASSERT_TRUE(running && candidate) << (candidate ? "" : candidate.error());
    EXPECT_EQ(is_newer_release(*candidate, *running), GetParam().newer);
}

// Build metadata takes no part in the order: a "0.1.29+5" manifest would otherwise be offered for
// ever and refused at every install.
INSTANTIATE_TEST_SUITE_P(Rows, AgainstRunningRelease,
                         ::testing::Values(NewerCase{"NextPatch", "0.1.30", true},
                                           NewerCase{"NextPatchPreRelease", "0.1.30-beta.1", true},
                                           NewerCase{"NextMinorWithLeadingV", "v0.2.0", true},
                                           NewerCase{"NextMajorWithTwoLeadingVs", "vv1.0.0", true},
                                           NewerCase{"Same", "0.1.29", false},
                                           NewerCase{"SameWithBuildMetadata", "0.1.29+5", false},
                                           NewerCase{"SamePreRelease", "0.1.29-rc.1", false},
                                           NewerCase{"Older", "0.1.28", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// Neighbours in the list differ by one rule of precedence. A text comparison would put "beta.11"
// before "beta.2", but as numbers 2 is below 11; a version without a pre-release part ranks above
// its own pre-releases, so "1.0.0" comes last.
TEST(VersionPrecedence, OrdersPreReleaseIdentifiersNumericallyBelowAlphanumeric) {
    const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
    // Stops one short of the end because the body reads i + 1: eight versions give seven pairs.
    // Both directions are checked, so a comparison that answered true for everything would fail.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto lower = parse_update_version(ascending[i]);
        const auto higher = parse_update_version(ascending[i + 1]);
        ASSERT_TRUE(lower && higher);
        EXPECT_TRUE(is_newer_release(*higher, *lower)) << ascending[i + 1] << " > " << ascending[i];
        EXPECT_FALSE(is_newer_release(*lower, *higher));
    }
}

struct RefusedCase {
    const char* name;
    const char* text;
    friend void PrintTo(const RefusedCase& row, std::ostream* out) { *out << row.name; }
};

class RefusedVersion : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedVersion, NamesTheWholeTextGiven) {
    const auto version = parse_update_version(GetParam().text);
    ASSERT_FALSE(version);
    // The ": " right after the text proves it was not trimmed or shortened. The row "0.1.30 " must
    // give "0.1.30 : ", with its space kept, and the empty row gives "version : ".
    EXPECT_TRUE(
        version.error().starts_with("Invalid application version " + std::string(GetParam().text) + ": "))
        << version.error();
}

// 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold, so it must be
// refused and not wrap to 0. "V0.1.30" fails although "v0.2.0" parses: only the small letter is
// accepted as a prefix.
INSTANTIATE_TEST_SUITE_P(Rows, RefusedVersion,
                         ::testing::Values(RefusedCase{"UpperCaseV", "V0.1.30"}, RefusedCase{"OnlyVs", "vv"},
                                           RefusedCase{"Empty", ""}, RefusedCase{"TwoParts", "0.1"},
                                           RefusedCase{"LeadingZero", "0.01.30"},
                                           RefusedCase{"LeadingZeroPreRelease", "0.1.30-01"},
                                           RefusedCase{"EmptyPreReleaseIdentifier", "0.1.30-beta..1"},
                                           RefusedCase{"EmptyBuild", "0.1.30+"},
                                           RefusedCase{"NumberAbove64Bits", "0.1.18446744073709551616"},
                                           RefusedCase{"Space", "0.1.30 "}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
