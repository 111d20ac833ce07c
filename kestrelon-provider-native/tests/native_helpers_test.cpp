/*
 * Checks the small helpers that native providers share: finding an agent's folder from environment
 * variables, reading a JSON state file with a size limit, taking a trimmed string from a JSON
 * object and building a provider descriptor. The tests pass their own variables and write their
 * files into temporary folders. File errors are compared by their text, because the helper gives
 * different messages for a missing, an unreadable, an oversized and an invalid file.
 */
#include "kestrelon/native/native_helpers.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::native {
namespace {

using nlohmann::json;
using test_support::TempDir;

struct HomeRow {
    std::string name;
    std::map<std::string, std::string> variables;
    std::optional<std::string> folder;

    friend void PrintTo(const HomeRow& row, std::ostream* out) { *out << row.name; }
};

class AgentHomeDir : public ::testing::TestWithParam<HomeRow> {};

TEST_P(AgentHomeDir, ChoosesTheOverrideElseTheHomeFolder) {
    const auto folder =
        agent_home_dir(platform::Environment(GetParam().variables), "KESTRELON_KIRO_HOME", ".kiro");
    if (GetParam().folder)
        EXPECT_EQ(folder, std::filesystem::path(*GetParam().folder));
    else
        EXPECT_EQ(folder, std::nullopt);
}

// An empty variable does not mean the same in each place. An empty override counts as unset and
// HOME is used, but an empty HOME ends the search even though USERPROFILE is set; only an unset
// HOME leads there. The override is taken as it is, while .kiro is added to the other two.
INSTANTIATE_TEST_SUITE_P(
    Rows, AgentHomeDir,
    ::testing::Values(
        HomeRow{"OverrideIsTheFolderItself",
                {{"KESTRELON_KIRO_HOME", "/data/kiro"}, {"HOME", "/home/u"}},
                "/data/kiro"},
        HomeRow{"EmptyOverrideFallsBackToHome",
                {{"KESTRELON_KIRO_HOME", ""}, {"HOME", "/home/u"}},
                "/home/u/.kiro"},
        HomeRow{"EmptyHomeMeansNoFolder", {{"HOME", ""}, {"USERPROFILE", "/profile"}}, std::nullopt},
        HomeRow{"UnsetHomeUsesUserProfile", {{"USERPROFILE", "/profile"}}, "/profile/.kiro"},
        HomeRow{"NothingSetMeansNoFolder", {}, std::nullopt}),
    [](const auto& row) { return row.param.name; });

struct StateFileRow {
    std::string name;
    std::string contents;
    std::optional<std::string> error;  // the display text, or nothing when the file reads

    friend void PrintTo(const StateFileRow& row, std::ostream* out) { *out << row.name; }
};

class NativeStateFile : public ::testing::TestWithParam<StateFileRow> {};

TEST_P(NativeStateFile, ReadsAnyJsonValueAndRefusesTheRest) {
    TempDir dir;
    // A new folder for each row keeps the fixed name state.json from meeting a file of another
    // row.
    auto result = read_native_state_file(dir.write("state.json", GetParam().contents));
    if (GetParam().error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(usage::provider_error_display(result.error()), *GetParam().error);
    } else {
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(*result, json::parse(GetParam().contents));
    }
}

// The root may be any JSON value, so a bare null is a successful read and not an absent file.
// json::parse itself would skip a UTF-8 byte order mark, so the ByteOrderMark row holds the reader
// to a stricter rule.
INSTANTIATE_TEST_SUITE_P(
    Rows, NativeStateFile,
    ::testing::Values(StateFileRow{"Object", " {\"a\": 1}\n", std::nullopt},
                      StateFileRow{"BareNull", "null", std::nullopt},
                      StateFileRow{"BareNumber", "42", std::nullopt},
                      StateFileRow{"ByteOrderMark", "\xEF\xBB\xBF{}",
                                   "provider returned invalid data: Invalid native JSON state"},
                      StateFileRow{"TwoDocuments", "{} {}",
                                   "provider returned invalid data: Invalid native JSON state"},
                      StateFileRow{"Empty", "", "provider returned invalid data: Invalid native JSON state"}),
    [](const auto& row) { return row.param.name; });

TEST(NativeStateFileLimits, AcceptsExactlyFourMebibytesAndRefusesOneByteMore) {
    TempDir dir;
    // Two quotes around limit - 2 letters make a valid JSON string of exactly 4 * 1024 * 1024 =
    // 4,194,304 bytes.
    std::string at_limit = "\"" + std::string(kMaxNativeStateFileBytes - 2, 'a') + "\"";
    ASSERT_EQ(at_limit.size(), 4'194'304u);
    EXPECT_TRUE(read_native_state_file(dir.write("at.json", at_limit)));

    // A trailing space keeps the JSON valid, so only the size can be the reason for the refusal.
    auto over = read_native_state_file(dir.write("over.json", at_limit + " "));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), (usage::ProviderError{usage::ProviderErrorKind::InvalidData,
                                                  "Native state file is too large"}));
}

// Both cases are of the unavailable kind, unlike bad contents, but the texts differ: a path that
// does not exist "is unavailable", while a folder exists and "cannot be read".
TEST(NativeStateFileLimits, MissingFileAndFolderAreUnavailable) {
    TempDir dir;
    auto missing = read_native_state_file(dir.path() / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(usage::provider_error_display(missing.error()),
              "provider is unavailable: Native state file is unavailable");
    auto folder = read_native_state_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(usage::provider_error_display(folder.error()),
              "provider is unavailable: Native state file cannot be read");
}

// U+3000 is the ideographic space, which trimming by ASCII rules would leave in place. A text of
// spaces alone becomes empty and so counts as absent, and a root that is not an object gives
// nothing instead of throwing.
TEST(JsonStringField, TrimsUnicodeWhiteSpaceAndTreatsEmptyAsAbsent) {
    const json value{{"word", " \t\nword\u3000 "}, {"spaces", "   "}, {"number", 5}};
    EXPECT_EQ(json_string_field(value, "word"), "word");
    EXPECT_EQ(json_string_field(value, "spaces"), std::nullopt);
    EXPECT_EQ(json_string_field(value, "number"), std::nullopt);
    EXPECT_EQ(json_string_field(value, "missing"), std::nullopt);
    EXPECT_EQ(json_string_field(json(nullptr), "word"), std::nullopt);
}

// The flag appears twice in the output, for the provider and for its one instance. Running both
// values shows that neither place is fixed to true or false.
TEST(NativeDescriptor, ListsTheOneDefaultInstanceWithTheDescriptorsAvailability) {
    for (bool available : {true, false}) {
        auto descriptor = native_descriptor("kiro", "Kiro", available, {"account.read", "usage.credits"});
        EXPECT_EQ(json(descriptor).dump(),
                  std::string(R"({"available":)") + (available ? "true" : "false") +
                      R"(,"capabilities":["account.read","usage.credits"],"displayName":"Kiro","id":"kiro",)"
                      R"("instances":[{"available":)" +
                      (available ? "true" : "false") +
                      R"(,"detail":"Native basic collection","displayName":"Default","id":"default"}]})");
    }
}

}  // namespace
}  // namespace kestrelon::native
