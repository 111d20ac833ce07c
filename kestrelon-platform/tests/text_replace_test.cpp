/*
 * Runs replace_all over a table of texts and compares the string it changed in place with the
 * expected one. Each row becomes a test of its own, named after the row.
 */
#include "kestrelon/platform/text_replace.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace kestrelon::platform {
namespace {

struct ReplaceCase {
    // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::string text;
    std::string needle;
    std::string replacement;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplaceCase.
void PrintTo(const ReplaceCase& row, std::ostream* out) {
    *out << row.name;
}

class TextReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(TextReplace, ReplacesEveryOccurrenceOnce) {
    std::string text = GetParam().text;
    replace_all(text, GetParam().needle, GetParam().replacement);
    EXPECT_EQ(text, GetParam().expected);
}

// The search goes on behind the inserted text: "tok" replaced by "[tok]" gives "[tok]" once, where
// a rescan would never end. An empty needle would match at every position, so it has to leave the
// text alone.
INSTANTIATE_TEST_SUITE_P(Rows, TextReplace,
                         ::testing::Values(ReplaceCase{"EveryOccurrence", "a-tok-b-tok", "tok", "***",
                                                       "a-***-b-***"},
                                           ReplaceCase{"NeighboursBothGo", "toktok", "tok", "*", "**"},
                                           ReplaceCase{"ReplacementHoldingTheNeedleIsNotReplacedAgain",
                                                       "x tok y", "tok", "[tok]", "x [tok] y"},
                                           ReplaceCase{"EmptyNeedleChangesNothing", "abc", "", "*", "abc"},
                                           ReplaceCase{"NoOccurrence", "abc", "z", "*", "abc"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrelon::platform
