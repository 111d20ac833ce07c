#include "kestrelon/workbuddy/data_files.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::workbuddy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;
using usage::ProviderErrorKind;

struct DataDirCase {
    const char* name;
    std::map<std::string, std::string> variables;
    std::optional<std::string> expected;
    friend void PrintTo(const DataDirCase& row, std::ostream* out) { *out << row.name; }
};

class WorkBuddyDataDir : public testing::TestWithParam<DataDirCase> {};

TEST_P(WorkBuddyDataDir, FollowsTheVariablesInOrder) {
    auto dir = workbuddy_data_dir(platform::Environment(GetParam().variables));
    ASSERT_EQ(dir.has_value(), GetParam().expected.has_value());
    if (dir) {
        EXPECT_EQ(dir->string(), *GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkBuddyDataDir,
    testing::Values(
        DataDirCase{
            "OwnVariableFirst",
            {{"KESTRELON_WORKBUDDY_CONFIG_DIR", "/a"}, {"WORKBUDDY_CONFIG_DIR", "/b"}, {"HOME", "/h"}},
            "/a"},
        DataDirCase{
            "ProductVariableNext", {{"WORKBUDDY_CONFIG_DIR", "/b"}, {"CODEBUDDY_CONFIG_DIR", "/c"}}, "/b"},
        DataDirCase{"ExtensionVariableLast", {{"CODEBUDDY_CONFIG_DIR", "/c"}, {"HOME", "/h"}}, "/c"},
        // An empty variable still decides, but never as the working folder.
        DataDirCase{"EmptyVariableGivesNoFolder",
                    {{"KESTRELON_WORKBUDDY_CONFIG_DIR", ""}, {"WORKBUDDY_CONFIG_DIR", "/b"}, {"HOME", "/h"}},
                    std::nullopt},
        DataDirCase{"HomeFallback", {{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h/.workbuddy"},
        DataDirCase{"UserProfileWhenHomeIsNotSet", {{"USERPROFILE", "/u"}}, "/u/.workbuddy"},
        DataDirCase{"EmptyHomeGivesNoFolder", {{"HOME", ""}, {"USERPROFILE", "/u"}}, std::nullopt},
        DataDirCase{"NothingSet", {}, std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WorkBuddyExtensionAuthDir, PrefersLocalAppDataThenAnAbsoluteXdgDataHomeThenHome) {
    const auto tail = fs::path("CodeBuddyExtension/Data/Public/auth");
    EXPECT_EQ(workbuddy_extension_auth_dir(
                  platform::Environment({{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})),
              fs::path("/l") / tail);
    EXPECT_EQ(workbuddy_extension_auth_dir(platform::Environment({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})),
              fs::path("/x") / tail);
    EXPECT_EQ(workbuddy_extension_auth_dir(platform::Environment({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})),
              fs::path("/h/.local/share") / tail);
    EXPECT_EQ(
        workbuddy_extension_auth_dir(platform::Environment(std::map<std::string, std::string>{{"HOME", ""}})),
        std::nullopt);
}

TEST(WorkBuddyAuthInfoPath, TakesTheFirstRegularFileElseTheFirstCandidate) {
    TempDir dir;
    const auto data = dir.path() / "data";
    const platform::Environment environment({{"XDG_DATA_HOME", (dir.path() / "share").string()}});
    EXPECT_EQ(workbuddy_auth_info_path(data, environment), data / "auth" / "workbuddy-desktop.info");

    auto extension = dir.write("share/CodeBuddyExtension/Data/Public/auth/auth.info", "{}");
    EXPECT_EQ(workbuddy_auth_info_path(data, environment), extension);
    fs::create_directories(data / "auth" / "workbuddy-desktop.info");  // a folder does not count
    auto local = dir.write("data/auth/auth.info", "{}");
    EXPECT_EQ(workbuddy_auth_info_path(data, environment), local);
}

TEST(ReadWorkBuddyJson, MissingFileOrFolderIsAbsent) {
    TempDir dir;
    auto missing = read_workbuddy_json(dir.path() / "missing.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    auto folder = read_workbuddy_json(dir.path());
    ASSERT_TRUE(folder);
    EXPECT_FALSE(folder->has_value());
}

TEST(ReadWorkBuddyJson, ReadsExactlyTheLimitAndRefusesOneByteMore) {
    TempDir dir;
    const std::string at_limit = "\"" + std::string(kWorkBuddyFileLimit - 2, 'a') + "\"";
    auto read = read_workbuddy_json(dir.write("limit.json", at_limit));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->has_value());
    auto too_large = read_workbuddy_json(dir.write("large.json", at_limit + " "));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), (usage::ProviderError{ProviderErrorKind::InvalidData,
                                                       "WorkBuddy data file is unexpectedly large"}));
}

TEST(ReadWorkBuddyJson, InvalidJsonErrorDoesNotRepeatTheFileContent) {
    TempDir dir;
    auto read = read_workbuddy_json(dir.write("auth.info", R"({"accessToken": "secret-token-123" oops})"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ProviderErrorKind::InvalidData);
    EXPECT_TRUE(read.error().text.starts_with("Invalid WorkBuddy data: ")) << read.error().text;
    EXPECT_EQ(read.error().text.find("secret-token-123"), std::string::npos) << read.error().text;
}

TEST(WorkBuddyAccountFields, TakesSignInPointersFirstThenTheSnapshotRecord) {
    const json sign_in = json::parse(R"({
        "account": {"uid": "  ", "type": "personal"},
        "user": {"uid": "u-1"},
        "enterprise": {"id": "e-1"},
        "domain": 7
    })");
    const json snapshot = json::parse(R"({
        "uid": "ignored", "primary": {"uid": "u-2", "editionType": " pro ", "domain": "d.example", "tenantId": ""}
    })");
    auto fields = workbuddy_account_fields(&sign_in, &snapshot);
    EXPECT_EQ(fields, (WorkBuddyAccountFields{.uid = "u-1",
                                              .type = "personal",
                                              .edition_type = "pro",
                                              .enterprise_id = "e-1",
                                              .tenant_id = std::nullopt,
                                              .domain = "d.example"}));
    EXPECT_EQ(workbuddy_account_fields(nullptr, &snapshot).uid, "u-2");
    EXPECT_EQ(workbuddy_account_fields(nullptr, nullptr), WorkBuddyAccountFields{});
}

struct EditionCase {
    const char* name;
    const char* edition;
    std::optional<std::string> plan;
    friend void PrintTo(const EditionCase& row, std::ostream* out) { *out << row.name; }
};

class WorkBuddyPlanName : public testing::TestWithParam<EditionCase> {};

TEST_P(WorkBuddyPlanName, MapsTheEdition) {
    EXPECT_EQ(workbuddy_plan_name(std::string(GetParam().edition)), GetParam().plan);
}

INSTANTIATE_TEST_SUITE_P(Rows, WorkBuddyPlanName,
                         testing::Values(EditionCase{"Pro", "pro", "Standard"},
                                         EditionCase{"CapitalsAndBlank", "Pro ", "Standard"},
                                         EditionCase{"Free", "FREE", "Free"},
                                         EditionCase{"Youth", "youth", "Youth"},
                                         EditionCase{"Advanced", "advanced", "Advanced"},
                                         EditionCase{"Flagship", "flagship", "Ultimate"},
                                         EditionCase{"Ultimate", "ULTIMATE", "Enterprise SaaS"},
                                         EditionCase{"ProTrial", "pro_trial", "Standard Trial"},
                                         EditionCase{"Exclusive", "exclusive", "Enterprise Dedicated"},
                                         EditionCase{"Unknown", "premium", std::nullopt}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrelon::workbuddy
