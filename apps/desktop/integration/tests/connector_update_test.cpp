#include "kestrelon/integration/connector_update.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/platform/credential_store.hpp"
#include "kestrelon/test_support/connector_standin.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"
#include "signed_installer_host.hpp"

using namespace kestrelon::integration;
using kestrelon::platform::Environment;
using kestrelon::platform::MemoryCredentialStore;
using kestrelon::test_support::connector_standin_invocations;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::install_connector_standin;
using kestrelon::test_support::read_text;
using kestrelon::test_support::TempDir;
using kestrelon::test_support::write_connector_standin_mode;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;
using Variables = std::map<std::string, std::string>;

constexpr std::uint64_t kNow = 1'766'000'000;
const std::string kXToken = "kxtok_secret-install-token";

// The integration with a download host whose signed install.sh installs the Connector stand-in:
// the script checks the stand-in's SHA-256, written into the signed script, before it copies it
// into KESTRELON_INSTALL_DIR, and sets the version the stand-in then reports. The runs' temporary
// folder is a private one, so a test sees whatever a run leaves behind.
class ConnectorInstaller : public testing::Test,
                           public kestrelon::integration::installer_testing::SignedInstallerHost {
public:
    ConnectorInstaller() {
        clock.set_unix_seconds(kNow);
        fs::create_directories(temporary);
        fs::create_directories(dir.path() / "app");
        EXPECT_TRUE(store->set("id/service-integration", kXToken));
        serve_installer();
    }

    // `installed`: the version the script installs; by default the target, "latest" being 1.5.0.
    // `tail`: shell lines run after the install.
    void serve_installer(std::optional<std::string> installed = std::nullopt, const std::string& tail = "") {
        const std::string version =
            installed ? "'" + *installed + "'" : "\"${KESTRELON_TARGET_VERSION:-1.5.0}\"";
        serve_signed(
            "#!/bin/sh\nset -eu\n"
            "source='" +
            standin.string() +
            "'\n"
            "expected='" +
            kestrelon::app_update::testing::sha256_hex(read_text(standin)) +
            "'\n"
            "IFS= read -r answer\n"
            "[ \"$answer\" = \"$(printf 'Y\\r')\" ] || { echo 'installation cancelled' >&2; exit 3; }\n"
            "[ \"$(sha256sum \"$source\" | cut -d' ' -f1)\" = \"$expected\" ] || "
            "{ echo 'checksum mismatch' >&2; exit 4; }\n"
            "version=" +
            version +
            "\n"
            "[ \"$version\" = latest ] && version=1.5.0\n"
            "mkdir -p \"$KESTRELON_INSTALL_DIR\"\n"
            "cp \"$source\" \"$KESTRELON_INSTALL_DIR/qor-agent-connector.exe.new\"\n"
            "mv \"$KESTRELON_INSTALL_DIR/qor-agent-connector.exe.new\" "
            "\"$KESTRELON_INSTALL_DIR/qor-agent-connector.exe\"\n"
            "printf '{\"version\":\"%s\",\"latest_release\":\"1.5.0\"}' \"$version\" > "
            "\"$KESTRELON_INSTALL_DIR/standin-mode.json\"\n"
            "env | grep '^KESTRELON_' | sort > \"" +
            (dir.path() / "installer-environment").string() +
            "\"\n"
            "echo installed " +
            version + "\n" + tail);
    }

    ConnectorHost host() {
        return ConnectorHost{
            .integration = integration,
            .runner = kestrelon::platform::system_process_runner(),
            .environment = Environment(Variables{
                {"HOME", home.string()}, {"TMPDIR", temporary.string()}, {"PATH", "/usr/bin:/bin"}}),
            .locate_codex = [] { return std::optional<fs::path>(); }};
    }

    const fs::path& executable() const { return integration.paths.connector_executable; }
    fs::path install_existing(const json& mode) {
        install_connector_standin(executable().parent_path());
        write_connector_standin_mode(executable(), mode);
        return executable();
    }
    void change(const std::function<void(StoredIntegration&)>& edit) {
        ASSERT_TRUE(integration.with_settings(edit));
    }
    StoredIntegration settings() const { return *integration.copy_settings(); }
    StoredIntegration saved() const {
        return *read_stored_integration(read_text(integration.paths.state_path));
    }
    std::string installer_environment() const { return read_text(dir.path() / "installer-environment"); }
    bool temporary_is_empty() const { return fs::is_empty(temporary); }

    TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path temporary = dir.path() / "tmp";
    fs::path standin = install_connector_standin(dir.path() / "published");
    FakeClock clock;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    ServiceIntegration integration{
        integration_paths(dir.path() / "app", Environment(Variables{{"HOME", home.string()}})),
        StoredIntegration{
            .endpoint = "https://ingest.example/v1", .user_id = " 42 ", .user_name = "Ada \"L\"; $(id) 'x'"},
        IntegrationCredentials(store,
                               {.x_token = "id/service-integration", .device = "id/device-enrollment"}),
        clock};
};

// Refresh.

TEST_F(ConnectorInstaller, RefreshWithoutAConnectorAnswersTheSavedFieldsAndSavesNothing) {
    change([](StoredIntegration& s) { s.enhanced_version = "1.0.0"; });
    auto bound = host();
    const auto status = integration_refresh_enhanced_version(bound, RefreshForce::Yes);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, stored_connector_version(settings()));
    EXPECT_FALSE(fs::exists(integration.paths.state_path));
}

struct SpacingCase {
    const char* name;
    std::int64_t checked_ago;  // seconds before now; negative: in the future
    RefreshForce force;
    bool runs;
    friend void PrintTo(const SpacingCase& row, std::ostream* out) { *out << row.name; }
};

class RefreshSpacing : public ConnectorInstaller, public ::testing::WithParamInterface<SpacingCase> {};

TEST_P(RefreshSpacing, RunsTheConnectorOnlyWhenTheLastCheckIsOldEnoughOrForced) {
    install_existing({{"version", "1.4.2"}, {"latest_release", "1.5.0"}});
    const std::uint64_t checked =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) - GetParam().checked_ago);
    change([&](StoredIntegration& s) {
        s.enhanced_last_checked_at = checked;
        s.enhanced_version = "1.0.0";
    });
    auto bound = host();
    const auto status = integration_refresh_enhanced_version(bound, GetParam().force);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(connector_standin_invocations(executable()).size(), GetParam().runs ? 1u : 0u);
    if (GetParam().runs) {
        EXPECT_EQ(*status,
                  (ConnectorVersionStatus{"1.4.2", "1.5.0", "update_available", kNow, std::nullopt}));
        EXPECT_EQ(saved(), settings());
    } else {
        EXPECT_EQ(status->enhanced_version, "1.0.0");
        EXPECT_EQ(status->enhanced_last_checked_at, checked);
        EXPECT_FALSE(fs::exists(integration.paths.state_path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefreshSpacing,
    ::testing::Values(SpacingCase{"At299SecondsIsSkipped", 299, RefreshForce::No, false},
                      SpacingCase{"At300SecondsRuns", 300, RefreshForce::No, true},
                      SpacingCase{"AFutureStampIsZeroSecondsOld", -3600, RefreshForce::No, false},
                      SpacingCase{"ForcedRunsAtOnce", 0, RefreshForce::Yes, true},
                      SpacingCase{"ForcedRunsWithAFutureStamp", -3600, RefreshForce::Yes, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ConnectorInstaller, AFailedQueryIsRecordedNotAnError) {
    install_existing({{"scripts", {{"version", {{"stderr", "connector broke"}, {"exit", 3}}}}}});
    change([](StoredIntegration& s) {
        s.enhanced_version = "1.4.0";
        s.enhanced_latest_version = "1.5.0";
        s.enhanced_version_availability = "update_available";
    });
    auto bound = host();
    const auto status = integration_refresh_enhanced_version(bound, RefreshForce::No);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (ConnectorVersionStatus{"1.4.0", "1.5.0", "unavailable", kNow, "connector broke"}));
    EXPECT_EQ(saved(), settings());
}

// Update.

TEST_F(ConnectorInstaller, UpdateWithoutAConnectorRecordsNothing) {
    auto bound = host();
    EXPECT_EQ(integration_update_enhanced_connector(bound, download()).error(),
              "Install qor-agent-connector before updating it.");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(integration.paths.state_path));
}

TEST_F(ConnectorInstaller, UpdateInstallsTheLatestKnownReleaseThroughTheSignedScript) {
    install_existing({{"version", "1.4.2"}, {"latest_release", "1.5.0"}});
    change([](StoredIntegration& s) {
        s.enhanced_latest_version = "1.5.0";
        s.enhanced_update_error = "an old failure";
    });
    auto bound = host();
    const auto status = integration_update_enhanced_connector(bound, download());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (ConnectorVersionStatus{"1.5.0", "1.5.0", "up_to_date", kNow, std::nullopt}));
    EXPECT_EQ(saved(), settings());
    const std::string environment = installer_environment();
    EXPECT_NE(environment.find("KESTRELON_TARGET_VERSION=1.5.0\n"), std::string::npos) << environment;
    EXPECT_NE(environment.find("KESTRELON_DOWNLOAD_BASE_URL=" + download().base_url + "\n"),
              std::string::npos);
    EXPECT_NE(environment.find("KESTRELON_INSTALL_DIR=" + executable().parent_path().string() + "\n"),
              std::string::npos);
    EXPECT_EQ(environment.find("KESTRELON_X_TOKEN"), std::string::npos) << environment;
    EXPECT_TRUE(temporary_is_empty());
}

TEST_F(ConnectorInstaller, UpdateWithNoKnownReleaseAsksForLatestAndNeverFallsShort) {
    install_existing({{"version", "1.4.2"}});
    auto bound = host();
    const auto status = integration_update_enhanced_connector(bound, download());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->enhanced_version, "1.5.0");
    EXPECT_NE(installer_environment().find("KESTRELON_TARGET_VERSION=latest\n"), std::string::npos);
}

TEST_F(ConnectorInstaller, UpdateThatLeavesAnOlderVersionSavesItAndFails) {
    install_existing({{"version", "1.3.0"}});
    change([](StoredIntegration& s) { s.enhanced_latest_version = "1.5.0"; });
    serve_installer("1.4.0");
    auto bound = host();
    const std::string expected = "Connector update completed, but the installed version is still 1.4.0.";
    EXPECT_EQ(integration_update_enhanced_connector(bound, download()).error(), expected);
    EXPECT_EQ(settings().enhanced_version, "1.4.0");
    EXPECT_EQ(settings().enhanced_update_error, expected);
    EXPECT_EQ(saved(), settings());
}

struct UpdateFailureCase {
    const char* name;
    std::function<void(ConnectorInstaller&)> arrange;
    std::string expected_start;
    friend void PrintTo(const UpdateFailureCase& row, std::ostream* out) { *out << row.name; }
};

class UpdateFailure : public ConnectorInstaller, public ::testing::WithParamInterface<UpdateFailureCase> {};

TEST_P(UpdateFailure, IsRecordedWithTheCheckTimeAndKeepsTheVersions) {
    install_existing({{"version", "1.4.2"}});
    change([](StoredIntegration& s) {
        s.enhanced_version = "1.4.2";
        s.enhanced_latest_version = "1.5.0";
    });
    GetParam().arrange(*this);
    auto bound = host();
    const auto failed = integration_update_enhanced_connector(bound, download());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(GetParam().expected_start)) << failed.error();
    EXPECT_EQ(settings().enhanced_update_error, failed.error());
    EXPECT_EQ(settings().enhanced_last_checked_at, kNow);
    EXPECT_EQ(settings().enhanced_version, "1.4.2");
    EXPECT_EQ(settings().enhanced_latest_version, "1.5.0");
    EXPECT_EQ(saved(), settings());
    EXPECT_TRUE(temporary_is_empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateFailure,
    ::testing::Values(
        UpdateFailureCase{"InstallerNotFound",
                          [](ConnectorInstaller& test) { test.routes.erase("/install.sh"); },
                          "Connector installer download returned HTTP 404."},
        UpdateFailureCase{"UnsignedScriptIsNotRun",
                          [](ConnectorInstaller& test) {
                              test.routes["/install.sh"].body +=
                                  "touch '" + (test.dir.path() / "ran").string() + "'\n";
                          },
                          "The Connector installer is not signed by the Connector's publisher, so it was "
                          "deleted and not run: "},
        UpdateFailureCase{"ScriptFails",
                          [](ConnectorInstaller& test) {
                              test.serve_installer(std::nullopt, "echo 'disk full' >&2\nexit 5\n");
                          },
                          "Connector update failed: installed 1.5.0\ndisk full"},
        UpdateFailureCase{"ScriptRemovesTheConnector",
                          [](ConnectorInstaller& test) {
                              test.serve_installer(std::nullopt,
                                                   "rm \"$KESTRELON_INSTALL_DIR/qor-agent-connector.exe\"\n");
                          },
                          "The installer completed without creating qor-agent-connector.exe."},
        UpdateFailureCase{"VerificationFails",
                          [](ConnectorInstaller& test) {
                              test.serve_installer(
                                  std::nullopt,
                                  "printf '{\"scripts\":{\"version\":{\"stdout\":\"what\",\"exit\":2}}}' > "
                                  "\"$KESTRELON_INSTALL_DIR/standin-mode.json\"\n");
                          },
                          "Could not verify the updated Connector version: what"}),
    [](const auto& row) { return std::string(row.param.name); });

// Install.

TEST_F(ConnectorInstaller, InstallHandsTheScriptTheSavedConnectionAndRecordsTheVersion) {
    change([](StoredIntegration& s) { s.last_enhanced_error = "earlier"; });
    std::vector<std::string> handed;
    auto bound = host();
    const auto status =
        integration_install_enhanced_connector(bound, download(), [&](std::string_view credential) {
            handed.emplace_back(credential);
            return std::expected<void, std::string>{};
        });
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(handed, std::vector<std::string>{kXToken});
    EXPECT_TRUE(fs::is_regular_file(executable()));
    const StoredIntegration now = settings();
    EXPECT_EQ(now.enhanced_version, "1.5.0");
    EXPECT_EQ(now.enhanced_last_checked_at, kNow);
    EXPECT_EQ(now.last_enhanced_error, std::nullopt);
    EXPECT_EQ(saved(), now);
    // No configuration of the user's own existed: the marker says so.
    EXPECT_TRUE(fs::exists(integration.paths.connector_config_absent_marker));
    EXPECT_FALSE(fs::exists(integration.paths.connector_config_backup_path));
    EXPECT_TRUE(fs::is_directory(integration.paths.connector_config_path->parent_path()));
    const std::string environment = installer_environment();
    for (const std::string& line :
         {"KESTRELON_X_TOKEN=" + kXToken, std::string("KESTRELON_ENDPOINT=https://ingest.example/v1"),
          std::string("KESTRELON_USER_ID_TAG=user_id=42"),
          std::string("KESTRELON_USER_NAME_TAG=user_name=Ada \"L\"; $(id) 'x'"),
          "KESTRELON_CONFIG_DIR=" + integration.paths.connector_config_path->parent_path().string()})
        EXPECT_NE(environment.find(line + "\n"), std::string::npos) << line << "\n" << environment;
    EXPECT_EQ(environment.find("KESTRELON_TARGET_VERSION"), std::string::npos);
    EXPECT_TRUE(temporary_is_empty());
}

TEST_F(ConnectorInstaller, InstallKeepsTheUsersConfigurationAndSkipsTheScriptOnceInstalled) {
    fs::create_directories(integration.paths.connector_config_path->parent_path());
    std::ofstream(*integration.paths.connector_config_path) << "{\"mine\":true}";
    auto bound = host();
    const auto no_update = [](std::string_view) { return std::expected<void, std::string>{}; };
    ASSERT_TRUE(integration_install_enhanced_connector(bound, download(), no_update));
    EXPECT_EQ(read_text(integration.paths.connector_config_backup_path), "{\"mine\":true}");
    const auto requests = server.requests().size();

    ASSERT_TRUE(integration_install_enhanced_connector(bound, download(), no_update));
    EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(ConnectorInstaller, AFailedInstallMasksTheTokenAndSavesNothing) {
    serve_installer(
        std::nullopt,
        "echo \"X-Token: $KESTRELON_X_TOKEN\" >&2\necho \"token $KESTRELON_X_TOKEN\" >&2\nexit 1\n");
    change([](StoredIntegration& s) { s.last_enhanced_error = "earlier"; });
    auto bound = host();
    const auto failed = integration_install_enhanced_connector(
        bound, download(), [](std::string_view) { return std::expected<void, std::string>{}; });
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Connector installation failed: ")) << failed.error();
    EXPECT_EQ(failed.error().find(kXToken), std::string::npos) << failed.error();
    EXPECT_EQ(settings().last_enhanced_error, "earlier");
    EXPECT_FALSE(fs::exists(integration.paths.state_path));
    EXPECT_TRUE(temporary_is_empty());
}

TEST_F(ConnectorInstaller, AFailedCredentialHandOverEndsTheInstallWithItsTextAndSavesNothing) {
    auto bound = host();
    const auto failed = integration_install_enhanced_connector(bound, download(), [](std::string_view) {
        return std::expected<void, std::string>(std::unexpected(std::string("Could not write config.json.")));
    });
    EXPECT_EQ(failed.error(), "Could not write config.json.");
    EXPECT_FALSE(fs::exists(integration.paths.state_path));
    EXPECT_TRUE(temporary_is_empty());
}

TEST_F(ConnectorInstaller, InstallWithoutAConnectionOrTokenRunsNothing) {
    auto bound = host();
    const auto no_update = [](std::string_view) { return std::expected<void, std::string>{}; };
    ASSERT_TRUE(store->remove("id/service-integration"));
    EXPECT_EQ(integration_install_enhanced_connector(bound, download(), no_update).error(),
              "The X-Token is missing.");
    change([](StoredIntegration& s) { s.user_name.clear(); });
    EXPECT_EQ(integration_install_enhanced_connector(bound, download(), no_update).error(),
              "Save a connection configuration first.");
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
