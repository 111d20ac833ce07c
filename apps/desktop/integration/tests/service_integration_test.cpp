/*
 * Tests where the integration keeps its files and how its settings are held and saved. The path
 * tests give integration_paths hand-made environments and compare the results. The state tests
 * build a ServiceIntegration over a temporary folder and an in-memory credential store, then use
 * with_settings and copy_settings for the settings in memory, and save_stored_integration for the
 * file at state_path.
 */
#include "kestrelon/integration/service_integration.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>

#include "kestrelon/integration/connector_download.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::integration;
using kestrelon::platform::Environment;
using kestrelon::platform::MemoryCredentialStore;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::read_text;
using kestrelon::test_support::TempDir;

namespace {

using Variables = std::map<std::string, std::string>;

namespace fs = std::filesystem;

// The expected download base comes from connector_download_base itself, so this test shows that
// the value is passed on and does not pin what it is.
TEST(IntegrationPaths, AreFixedBelowTheAppFolderAndTheHomeFolder) {
    const Environment environment(Variables{{"HOME", "/home/ada"}});
    const auto paths = integration_paths("/data/app", environment);
    EXPECT_EQ(paths, (IntegrationPaths{
                         .state_path = "/data/app/service-integration.json",
                         .connector_dir = "/data/app/connector",
                         .connector_executable = "/data/app/connector/current/bin/qor-agent-connector.exe",
                         .connector_config_path = "/home/ada/.qor-agent-connector/config.json",
                         .connector_config_backup_path = "/data/app/connector-config.backup.json",
                         .connector_config_absent_marker = "/data/app/.connector-config-originally-absent",
                         .codex_tracing_bin_dir = "/home/ada/.codex/plugins/tracing/bin",
                         .connector_download_base = connector_download_base(environment),
                     }));
}

// A std::nullopt expectation means that integration_paths must leave that path empty and not fall
// back to another folder.
struct HomeCase {
    const char* name;
    std::map<std::string, std::string> variables;
    std::optional<fs::path> connector_config;
    std::optional<fs::path> codex_tracing;
    // GoogleTest finds this by argument-dependent lookup and prints the row name in failures
    // instead of the raw bytes of the struct.
    friend void PrintTo(const HomeCase& row, std::ostream* out) { *out << row.name; }
};

class IntegrationHomeFolders : public testing::TestWithParam<HomeCase> {};

TEST_P(IntegrationHomeFolders, ComeOnlyFromAbsolutePaths) {
    const auto paths = integration_paths("/data/app", Environment(GetParam().variables));
    EXPECT_EQ(paths.connector_config_path, GetParam().connector_config);
    EXPECT_EQ(paths.codex_tracing_bin_dir, GetParam().codex_tracing);
}

// An unset variable and an unusable one differ. With no HOME the paths fall back to /data/app,
// while an empty or relative HOME gives none. The two variables are judged apart: HOME "." loses
// the connector config, yet an absolute CODEX_HOME still gives its folder, and a bad CODEX_HOME
// does not fall back to HOME. The lambda makes test names from the row names, so these must be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Rows, IntegrationHomeFolders,
    testing::Values(HomeCase{"CodexHomeOverridesHome",
                             {{"HOME", "/home/ada"}, {"CODEX_HOME", "/opt/codex"}},
                             "/home/ada/.qor-agent-connector/config.json",
                             "/opt/codex/plugins/tracing/bin"},
                    HomeCase{"NoHomeAtAllIsTheAppFolder",
                             {},
                             "/data/app/.qor-agent-connector/config.json",
                             "/data/app/.codex/plugins/tracing/bin"},
                    HomeCase{"EmptyHomeNamesNothing", {{"HOME", ""}}, std::nullopt, std::nullopt},
                    HomeCase{"RelativeHomeNamesNothing", {{"HOME", "home/ada"}}, std::nullopt, std::nullopt},
                    HomeCase{"RelativeHomeKeepsAnAbsoluteCodexHome",
                             {{"HOME", "."}, {"CODEX_HOME", "/opt/codex"}},
                             std::nullopt,
                             "/opt/codex/plugins/tracing/bin"},
                    HomeCase{"EmptyCodexHomeNamesNoCodexFolder",
                             {{"HOME", "/home/ada"}, {"CODEX_HOME", ""}},
                             "/home/ada/.qor-agent-connector/config.json",
                             std::nullopt},
                    HomeCase{"RelativeCodexHomeNamesNoCodexFolder",
                             {{"HOME", "/home/ada"}, {"CODEX_HOME", "codex"}},
                             "/home/ada/.qor-agent-connector/config.json",
                             std::nullopt},
                    // USERPROFILE is the Windows home; here it means nothing.
                    HomeCase{"UserProfileIsNotTheHome",
                             {{"HOME", "/home/ada"}, {"USERPROFILE", "/somewhere"}},
                             "/home/ada/.qor-agent-connector/config.json",
                             "/home/ada/.codex/plugins/tracing/bin"}),
    [](const auto& row) { return std::string(row.param.name); });

// Members are initialized in declaration order, and the initializer of integration uses dir and
// clock, so both must stand above it.
class ServiceIntegrationState : public testing::Test {
protected:
    TempDir dir;
    FakeClock clock;
    ServiceIntegration integration{
        integration_paths(dir.path(), Environment(Variables{{"HOME", dir.path().string()}})),
        StoredIntegration{.user_name = "ada"},
        IntegrationCredentials(std::make_shared<MemoryCredentialStore>(), {.x_token = "x", .device = "d"}),
        clock};
};

// An exception that leaves the callback reaches the caller and breaks the lock. By then user_name
// has already changed, so the settings may be half updated, and refusing later use keeps that
// state from being read.
TEST_F(ServiceIntegrationState, ABrokenLockRefusesEveryLaterUseWithItsText) {
    EXPECT_THROW((void)integration.with_settings([](StoredIntegration& settings) {
        settings.user_name = "half changed";
        throw std::runtime_error("failed while holding the lock");
    }),
                 std::runtime_error);

    EXPECT_EQ(integration.copy_settings().error(), "Service Integration state lock was poisoned.");
    // The error alone would not show that the callback was kept from the settings; this flag does.
    bool ran = false;
    const auto change = integration.with_settings([&](StoredIntegration&) { ran = true; });
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error(), "Service Integration state lock was poisoned.");
    EXPECT_FALSE(ran);
}

TEST_F(ServiceIntegrationState, ChangesUnderTheLockAreWhatTheNextCopySees) {
    const auto answer = integration.with_settings([](StoredIntegration& settings) {
        settings.basic_enabled = true;
        return settings.user_name;
    });
    EXPECT_EQ(answer, std::string("ada"));
    EXPECT_TRUE(integration.copy_settings()->basic_enabled);
}

TEST_F(ServiceIntegrationState, SavesTheFileWholeForItsOwnerAlone) {
    const StoredIntegration settings{.endpoint = "https://e", .user_name = "ada"};
    ASSERT_TRUE(save_stored_integration(integration, settings));
    EXPECT_EQ(read_text(integration.paths.state_path), write_stored_integration(settings));
    struct stat info {};
    ASSERT_EQ(::stat(integration.paths.state_path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds. 0600 lets the owner read and
    // write and gives group and others nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(read_stored_integration(read_text(integration.paths.state_path)), settings);

    // A file made readable by others is private again after the next save.
    fs::permissions(integration.paths.state_path, fs::perms(0644));
    ASSERT_TRUE(save_stored_integration(integration, StoredIntegration{}));
    ASSERT_EQ(::stat(integration.paths.state_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(ServiceIntegrationState, AFailedSaveAnswersTheSystemsTextAndLeavesTheFolderInPlace) {
    // A folder at state_path makes the save fail without relying on permissions, which would not
    // stop a run as root. The entry inside keeps it from being empty, so a rename over it or a
    // plain removal fails too.
    fs::create_directories(integration.paths.state_path / "inside");
    const auto saved = save_stored_integration(integration, StoredIntegration{});
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find(integration.paths.state_path.string()), std::string::npos) << saved.error();
    EXPECT_TRUE(fs::is_directory(integration.paths.state_path / "inside"));
}

}  // namespace
