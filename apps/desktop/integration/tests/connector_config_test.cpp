/*
 * Checks how tokens are put into a connector's JSON configuration and how the user's own file is
 * brought back. A table first tests the rewriting as text in, text out. The other tests run on
 * real files under a temporary home and app folder, calling either the update or the restore and
 * then looking at content, mode and what else is left. An update changes only a regular file that
 * already exists; a restore acts on a backup, a marker for "there was no file", or neither.
 */
#include "kestrelon/integration/connector_config.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>

#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::integration;
using kestrelon::platform::Environment;
using kestrelon::platform::MemoryCredentialStore;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::read_text;
using kestrelon::test_support::TempDir;

namespace {

namespace fs = std::filesystem;

const std::string kDeviceToken = "kdevt_" + std::string(64, 'a');
// Built from `kDeviceToken`, which must stay above it: within one source file such constants are
// initialized in the order of their definition.
const std::string kEnrolledCredential = R"({"deviceToken":")" + kDeviceToken + R"(","xToken":"kxtok_new"})";

struct TokensCase {
    std::string name;
    std::string file;
    IntegrationTokens tokens;
    // Holds either the new text or the error, so a single comparison in the test covers both
    // outcomes.
    std::expected<std::string, std::string> written;
    friend void PrintTo(const TokensCase& row, std::ostream* out) { *out << row.name; }
};

class ConnectorConfigTokens : public testing::TestWithParam<TokensCase> {};

TEST_P(ConnectorConfigTokens, ReplacesTheTwoMembersAndKeepsTheRest) {
    EXPECT_EQ(connector_config_with_tokens(GetParam().file, GetParam().tokens), GetParam().written);
}

// Without a device token the rewritten file must have no token header; with one it has exactly
// one.
const IntegrationTokens kPlain{.x_token = "kxtok_new", .device_token = std::nullopt};
const IntegrationTokens kEnrolled{.x_token = "kxtok_new", .device_token = kDeviceToken};

// Old token headers go whatever their case, and Other stays. Members come out in byte order, so
// capital Alpha stands before headers, x_token and zeta; the array keeps its order, but the object
// inside it is sorted too, from b, a to a, b. A null root counts as an empty object, while an
// array root is refused, and so is a valid {} behind a byte order mark.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConnectorConfigTokens,
    testing::Values(
        TokensCase{"TokenHeadersInAnyCaseGoAndTheDeviceHeaderComes",
                   R"({"x_token":"kxtok_old","headers":{"x-token":"a","X-KESTRELON-token":"b","Other":"c"}})",
                   kEnrolled,
                   R"({"headers":{"Other":"c","X-Kestrelon-Token":")" + kDeviceToken +
                       R"("},"x_token":"kxtok_new"})"},
        TokensCase{"NoDeviceTokenLeavesNoTokenHeader", R"({"headers":{"X-Token":"a","Other":"c"}})", kPlain,
                   R"({"headers":{"Other":"c"},"x_token":"kxtok_new"})"},
        TokensCase{"OtherMembersKeptInByteOrder", R"({"zeta":[1,{"b":2,"a":1}],"Alpha":true})", kPlain,
                   R"({"Alpha":true,"headers":{},"x_token":"kxtok_new","zeta":[1,{"a":1,"b":2}]})"},
        TokensCase{"HeadersThatAreNoObjectAreReplaced", R"({"headers":["X-Token: a"]})", kPlain,
                   R"({"headers":{},"x_token":"kxtok_new"})"},
        TokensCase{"NullRootBecomesAnObject", "null", kPlain, R"({"headers":{},"x_token":"kxtok_new"})"},
        TokensCase{"ArrayRoot", "[]", kPlain, std::unexpected("Invalid Connector configuration.")},
        TokensCase{"ByteOrderMark", "\xEF\xBB\xBF{}", kPlain,
                   std::unexpected("Invalid Connector configuration.")},
        TokensCase{"NotJson", "{\"x_token\":", kPlain, std::unexpected("Invalid Connector configuration.")}),
    [](const auto& row) { return row.param.name; });

// `lstat` looks at the entry itself and doesn't follow a link. The mask 07777 keeps the set-id and
// sticky bits, so comparing with 0600 also proves those are off.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class ConnectorConfigFile : public testing::Test {
protected:
    // Runs after the member initializers below, so `store` exists. EXPECT is used because ASSERT
    // returns from the function, which a constructor doesn't allow.
    ConnectorConfigFile() { EXPECT_TRUE(store->set("id/service-integration", kEnrolledCredential)); }

    // The same file that the tests write as home/.qor-agent-connector/config.json below the
    // temporary folder.
    fs::path config() const { return *integration.paths.connector_config_path; }

    TempDir dir;
    FakeClock clock;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    // HOME comes from a map and points into the temporary folder, so the tests don't touch the
    // real home of whoever runs them. Declared last, since it uses the three members above.
    ServiceIntegration integration{
        integration_paths(dir.path() / "app", Environment(std::map<std::string, std::string>{
                                                  {"HOME", (dir.path() / "home").string()}})),
        StoredIntegration{},
        IntegrationCredentials(store,
                               {.x_token = "id/service-integration", .device = "id/device-enrollment"}),
        clock};
};

TEST_F(ConnectorConfigFile, RewritesAWorldReadableFileAsOneOwnerOnlyFile) {
    dir.write("home/.qor-agent-connector/config.json", R"({"x_token":"kxtok_old","log":"debug"})");
    // Sets the wide mode explicitly, so that the 0600 found later must come from the update.
    fs::permissions(config(), fs::perms(0644));

    ASSERT_TRUE(update_connector_credentials(integration, kEnrolledCredential));
    // The file had no headers, so the object is added, while the unrelated log member is kept.
    EXPECT_EQ(read_text(config()), R"({"headers":{"X-Kestrelon-Token":")" + kDeviceToken +
                                       R"("},"log":"debug","x_token":"kxtok_new"})");
    EXPECT_EQ(mode_of(config()), 0600u);
    // Nothing but the file itself is left in its folder: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(config().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ConnectorConfigFile, LeavesAMissingFileOrAFolderInItsPlaceAlone) {
    ASSERT_TRUE(update_connector_credentials(integration, kEnrolledCredential));
    EXPECT_FALSE(fs::exists(config()));
    // Creates a folder on the path of the file itself. As with the missing file, the update
    // succeeds and changes nothing.
    fs::create_directories(config());
    ASSERT_TRUE(update_connector_credentials(integration, kEnrolledCredential));
    EXPECT_TRUE(fs::is_directory(config()));
}

TEST_F(ConnectorConfigFile, RefusesALinkAndLeavesBothTheLinkAndItsTargetAlone) {
    // The target holds valid JSON that an update would rewrite, so its unchanged text shows that
    // the link wasn't followed.
    const fs::path target = dir.write("elsewhere/config.json", "{}");
    fs::create_directories(config().parent_path());
    fs::create_symlink(target, config());

    const auto updated = update_connector_credentials(integration, kEnrolledCredential);
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().find("is a symbolic link"), std::string::npos) << updated.error();
    // Replacing the path with a new file would leave the target alone but lose the link, so the
    // link is checked as well.
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_EQ(read_text(target), "{}");
}

TEST_F(ConnectorConfigFile, KeepsAFileItCannotReadAsJsonByteForByte) {
    // The first text is good JSON behind a byte order mark, the second is good JSON with the wrong
    // root. Both are refused before the file is touched.
    for (const std::string& bad :
         {std::string("\xEF\xBB\xBF{\"x_token\":\"kxtok_old\"}"), std::string("[1,2]")}) {
        dir.write("home/.qor-agent-connector/config.json", bad);
        EXPECT_EQ(update_connector_credentials(integration, kEnrolledCredential).error(),
                  "Invalid Connector configuration.");
        EXPECT_EQ(read_text(config()), bad);
    }
}

TEST_F(ConnectorConfigFile, RestoresTheBackupIntoAnOwnerOnlyFolderAndDropsBothMarks) {
    dir.write("app/connector-config.backup.json", R"({"x_token":"users own"})");
    // Backup and marker are both present, a case in which they call for opposite actions.
    dir.write("app/.connector-config-originally-absent", "");

    ASSERT_TRUE(restore_connector_configuration(integration.paths));
    // The backup wins over the marker: it is the user's file.
    EXPECT_EQ(read_text(config()), R"({"x_token":"users own"})");
    EXPECT_EQ(mode_of(config()), 0600u);
    // Nothing in this test creates the folder, so the restore has to make it, open to the owner
    // only.
    EXPECT_EQ(mode_of(config().parent_path()), 0700u);
    // Both must go: a backup left behind would overwrite later changes at the next restore, and a
    // marker left alone would delete the file.
    EXPECT_FALSE(fs::exists(integration.paths.connector_config_backup_path));
    EXPECT_FALSE(fs::exists(integration.paths.connector_config_absent_marker));
}

TEST_F(ConnectorConfigFile, ReplacesTheConnectorsFileWithTheBackup) {
    dir.write("home/.qor-agent-connector/config.json", R"({"x_token":"kxtok_managed"})");
    dir.write("app/connector-config.backup.json", R"({"mine":1})");
    ASSERT_TRUE(restore_connector_configuration(integration.paths));
    EXPECT_EQ(read_text(config()), R"({"mine":1})");
}

// The marker alone says that the user had no file, so going back means removing the managed one
// and then the marker.
TEST_F(ConnectorConfigFile, DeletesTheConnectorsFileWhenThereWasNoneBefore) {
    dir.write("home/.qor-agent-connector/config.json", R"({"x_token":"kxtok_managed"})");
    dir.write("app/.connector-config-originally-absent", "");
    ASSERT_TRUE(restore_connector_configuration(integration.paths));
    EXPECT_FALSE(fs::exists(config()));
    EXPECT_FALSE(fs::exists(integration.paths.connector_config_absent_marker));
}

// With nothing recorded, the restore can't tell whose file this is; it reports success and keeps
// it.
TEST_F(ConnectorConfigFile, LeavesTheFileAloneWithNeitherBackupNorMarker) {
    dir.write("home/.qor-agent-connector/config.json", R"({"x_token":"kxtok_managed"})");
    ASSERT_TRUE(restore_connector_configuration(integration.paths));
    EXPECT_EQ(read_text(config()), R"({"x_token":"kxtok_managed"})");
}

}  // namespace
