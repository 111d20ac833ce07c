#include "kestrelon/claude_code/integration_preferences.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrelon/platform/files.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::claude_code {
namespace {

using test_support::TempDir;
using usage::ProviderErrorKind;

struct PreferencesCase {
    std::string name;
    std::optional<std::string> file;  // nothing: no file at all
    std::optional<bool> disabled;     // nothing: the read fails with `error`
    std::string error;
};

void PrintTo(const PreferencesCase& row, std::ostream* out) {
    *out << row.name;
}

class PreferencesReader : public testing::TestWithParam<PreferencesCase> {};

TEST_P(PreferencesReader, ReadsTheFlagOrFailsWithTheReadersText) {
    TempDir dir;
    if (GetParam().file)
        dir.write("kestrelon-integration.json", *GetParam().file);
    auto preferences = read_integration_preferences(dir.path());
    if (GetParam().disabled) {
        ASSERT_TRUE(preferences) << preferences.error().text;
        EXPECT_EQ(preferences->quota_collection_disabled, *GetParam().disabled);
        EXPECT_EQ(preferences->schema_version, 1u);
        return;
    }
    ASSERT_FALSE(preferences);
    EXPECT_EQ(preferences.error().kind, ProviderErrorKind::InvalidData);
    EXPECT_EQ(preferences.error().text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PreferencesReader,
    testing::Values(
        PreferencesCase{"NoFile", std::nullopt, false, ""},
        PreferencesCase{"OnlyDisabled", R"({"quotaCollectionDisabled": true})", true, ""},
        PreferencesCase{"BothKeysAndAnUnknownOne",
                        R"({"schemaVersion": 1, "quotaCollectionDisabled": false, "x": 1})", false, ""},
        PreferencesCase{"ArrayForm", R"([1, true])", true, ""},
        PreferencesCase{
            "DisabledAsText", R"({"quotaCollectionDisabled": "yes"})", std::nullopt,
            "Invalid Claude integration preferences: invalid type: string \"yes\", expected a boolean"},
        PreferencesCase{"OtherSchema", R"({"schemaVersion": 2})", std::nullopt,
                        "Unsupported Claude integration preferences schema 2"},
        PreferencesCase{
            "NotAnObject", R"("on")", std::nullopt,
            "Invalid Claude integration preferences: invalid type: string \"on\", expected struct "
            "ClaudeIntegrationPreferences"}),
    [](const auto& row) { return row.param.name; });

TEST(PreferencesReader, TreatsAFolderInPlaceOfTheFileAsMissing) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "kestrelon-integration.json");
    auto preferences = read_integration_preferences(dir.path());
    ASSERT_TRUE(preferences);
    EXPECT_FALSE(preferences->quota_collection_disabled);
}

TEST(PreferencesWriter, WritesBothKeysInOrderAndReplacesTheFile) {
    TempDir dir;
    dir.write("kestrelon-integration.json", R"({"quotaCollectionDisabled": false, "other": 1})");
    ASSERT_TRUE(write_integration_preferences(dir.path(), true));
    EXPECT_EQ(*platform::read_bounded(dir.path() / "kestrelon-integration.json", 1024),
              "{\n  \"quotaCollectionDisabled\": true,\n  \"schemaVersion\": 1\n}");
    EXPECT_TRUE(read_integration_preferences(dir.path())->quota_collection_disabled);
}

}  // namespace
}  // namespace kestrelon::claude_code
