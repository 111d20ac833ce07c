/*
 * Covers the status record derived from the settings and from whether a credential exists,
 * together with its JSON text. The tests of integration_status_of hand the settings in directly
 * and leave out the argument for enhanced collection. The refresh tests go through a
 * ServiceIntegration, which supplies the live settings and the credential store. There a store
 * failure or a broken lock must come back as an error and not as a status.
 */
#include "kestrelon/integration/integration_status.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::integration;
using kestrelon::platform::Environment;
using kestrelon::platform::MemoryCredentialStore;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::TempDir;

namespace {

using Variables = std::map<std::string, std::string>;

// Compared as one exact string, so key order counts and an unset optional must be written as null,
// not dropped. Empty texts and lists stay as they are, and the version availability has a word of
// its own for the unset case. A new key in the record has to be added here too.
TEST(IntegrationStatusRecord, OfAFreshMachineIsUnconfiguredWithEveryOptionalKeyNull) {
    EXPECT_EQ(
        write_integration_status(integration_status_of(StoredIntegration{}, false)),
        R"({"endpoint":"","userId":"","userName":"","configured":false,"tokenPresent":false,)"
        R"("enrollmentEndpoint":null,"maskedInvitationCode":null,"basicEnabled":false,"basicProviderIds":[],)"
        R"("basicProviderSelectionInitialized":false,"basicPerAgentControlsMigrated":false,)"
        R"("basicState":"disabled","lastBasicCollectedAt":null,"lastBasicReportedAt":null,)"
        R"("lastBasicError":null,"enhancedEnabled":false,"enhancedProviderIds":[],)"
        R"("enhancedProviderSelectionInitialized":false,"enhancedPerAgentControlsMigrated":false,)"
        R"("connectorInstalled":false,"enhancedAvailable":true,"enhancedState":"not_installed",)"
        R"("enhancedMessage":"Install qor-agent-connector before enabling individual Agent integrations.",)"
        R"("enhancedVersion":null,"enhancedLatestVersion":null,"enhancedVersionAvailability":"unavailable",)"
        R"("enhancedLastCheckedAt":null,"enhancedUpdateError":null,"enhancedRestartRequired":false})");
}

TEST(IntegrationStatusRecord, CarriesTheSavedValuesUnfilteredAndTheSavedEnhancedFlagNot) {
    // last_enhanced_error holds a phrase that can be searched for in the output. The provider
    // lists hold a repeated name and an arbitrary one, which deduplication or filtering would
    // remove. Designated initializers have to follow the declaration order of the struct.
    const StoredIntegration settings{
        .endpoint = "https://e",
        .user_id = "7",
        .user_name = "ada",
        .enrollment_endpoint = "https://enroll",
        .masked_invitation_code = "\u2022\u2022",
        .basic_provider_ids = {"claude", "nobody"},
        .last_basic_collected_at = 5,
        .last_enhanced_error = "not shown",
        .enhanced_version = "1.0.0",
        .enhanced_latest_version = "1.1.0",
        .enhanced_version_availability = "update_available",
        .enhanced_last_checked_at = 9,
        .enhanced_update_error = "boom",
        .enhanced_provider_ids = {"codex", "codex"},
        .enhanced_per_agent_controls_migrated = true,
    };
    StoredIntegration enabled = settings;
    enabled.enhanced_enabled = true;
    // Without a third argument the enhanced state is that of a machine with no Connector. The
    // saved flag is on, yet the status says off, because the status follows that state and not the
    // settings.
    const IntegrationStatus status = integration_status_of(enabled, true);
    EXPECT_EQ(status.basic_provider_ids, settings.basic_provider_ids);
    EXPECT_EQ(status.enhanced_provider_ids, settings.enhanced_provider_ids);
    EXPECT_FALSE(status.enhanced_enabled);
    EXPECT_EQ(status.enhanced_state, "not_installed");
    EXPECT_EQ(status.enhanced_message, connector_install_message());
    EXPECT_EQ(write_integration_status(status).find("not shown"), std::string::npos);

    EXPECT_EQ(write_connector_version_status(stored_connector_version(settings)),
              R"({"enhancedVersion":"1.0.0","enhancedLatestVersion":"1.1.0",)"
              R"("enhancedVersionAvailability":"update_available","enhancedLastCheckedAt":9,)"
              R"("enhancedUpdateError":"boom"})");
    // Availability is a word even when nothing is saved; the other four values are null.
    EXPECT_EQ(
        write_connector_version_status(stored_connector_version(StoredIntegration{})),
        R"({"enhancedVersion":null,"enhancedLatestVersion":null,"enhancedVersionAvailability":"unavailable",)"
        R"("enhancedLastCheckedAt":null,"enhancedUpdateError":null})");
}

struct StatusCase {
    const char* name;
    StoredIntegration settings;
    bool token_present;
    // From here on the expected results; settings and token_present are the input.
    bool configured;
    std::string basic_state;
    friend void PrintTo(const StatusCase& row, std::ostream* out) { *out << row.name; }
};

class IntegrationStatusCombinations : public testing::TestWithParam<StatusCase> {};

TEST_P(IntegrationStatusCombinations, DeriveConfiguredAndTheBasicState) {
    const IntegrationStatus status = integration_status_of(GetParam().settings, GetParam().token_present);
    EXPECT_EQ(status.token_present, GetParam().token_present);
    EXPECT_EQ(status.configured, GetParam().configured);
    EXPECT_EQ(status.basic_state, GetParam().basic_state);
}

// A configured integration needs an endpoint, a user name and a credential, and the first three
// rows each lack at least one of them. Once configured with basic collection on, no report and no
// error is starting, a report at 3 is active, and the same report with a saved error is retrying,
// so the error wins. Basic collection off gives disabled even when configured, and an unconfigured
// integration is disabled even with it on.
INSTANTIATE_TEST_SUITE_P(
    Rows, IntegrationStatusCombinations,
    testing::Values(
        StatusCase{"SavedButNoCredential",
                   {.endpoint = "https://e", .user_name = "ada", .basic_enabled = true},
                   false,
                   false,
                   "disabled"},
        StatusCase{"CredentialWithoutSettings", {}, true, false, "disabled"},
        StatusCase{"NoUserName", {.endpoint = "https://e", .basic_enabled = true}, true, false, "disabled"},
        StatusCase{
            "ConfiguredBasicOff", {.endpoint = "https://e", .user_name = "ada"}, true, true, "disabled"},
        StatusCase{"ConfiguredNothingReportedYet",
                   {.endpoint = "https://e", .user_name = "ada", .basic_enabled = true},
                   true,
                   true,
                   "starting"},
        StatusCase{
            "ConfiguredAndReported",
            {.endpoint = "https://e", .user_name = "ada", .basic_enabled = true, .last_basic_reported_at = 3},
            true,
            true,
            "active"},
        // An empty saved error is still a saved error.
        StatusCase{"ConfiguredReportedAndFailedSince",
                   {.endpoint = "https://e",
                    .user_name = "ada",
                    .basic_enabled = true,
                    .last_basic_reported_at = 3,
                    .last_basic_error = ""},
                   true,
                   true,
                   "retrying"}),
    [](const auto& row) { return std::string(row.param.name); });

class RefreshIntegrationStatus : public testing::Test {
protected:
    TempDir dir;
    FakeClock clock;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    // The settings in memory are complete from the start and the store is empty, so the credential
    // alone decides whether the status is configured.
    ServiceIntegration integration{
        integration_paths(dir.path(), Environment(Variables{{"HOME", dir.path().string()}})),
        StoredIntegration{.endpoint = "https://e", .user_name = "ada"},
        IntegrationCredentials(store, {.x_token = "x", .device = "d"}), clock};
};

TEST_F(RefreshIntegrationStatus, ReadsTheLiveSettingsAndWhetherACredentialExists) {
    EXPECT_FALSE(refresh_integration_status(integration)->configured);
    // An empty credential still counts as present, since its existence is asked for and not its
    // text. No settings change between the two calls, so the second result shows that the store is
    // read again on a refresh.
    ASSERT_TRUE(store->set("x", ""));
    const auto status = refresh_integration_status(integration);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->token_present);
    EXPECT_TRUE(status->configured);
    EXPECT_EQ(status->endpoint, "https://e");
}

TEST_F(RefreshIntegrationStatus, FailsWithTheCredentialReadsText) {
    // A read failure must not pass for a missing credential, which would show a connected user as
    // unconfigured.
    store->fail("get", "Could not read from the Secret Service: no session bus");
    EXPECT_EQ(refresh_integration_status(integration).error(),
              "Secret Service could not read the X-Token (Could not read from the Secret Service: no session "
              "bus).");
}

TEST_F(RefreshIntegrationStatus, FailsOnABrokenStateLock) {
    // The exception leaves the callback while the settings are locked, which breaks the lock for
    // later use.
    EXPECT_THROW((void)integration.with_settings([](StoredIntegration&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(refresh_integration_status(integration).error(),
              "Service Integration state lock was poisoned.");
}

}  // namespace
