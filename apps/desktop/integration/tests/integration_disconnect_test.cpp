/*
 * Runs integration_disconnect against a connected setup: a credential in memory, a settings file
 * in a temporary directory and the same settings held live. The tests together show the order of
 * work: the lock must be usable, then the credential goes, then the file, and last the settings in
 * memory. A failure stops the run at that step, with the later ones untouched and the earlier ones
 * not undone.
 */
#include "kestrelon/integration/integration_disconnect.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kestrelon/integration/connector_runner.hpp"
#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/scripted_process_runner.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::integration;
using kestrelon::platform::Environment;
using kestrelon::platform::MemoryCredentialStore;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::read_text;
using kestrelon::test_support::ScriptedProcessRunner;
using kestrelon::test_support::TempDir;

namespace {

using Variables = std::map<std::string, std::string>;

namespace fs = std::filesystem;

const StoredIntegration kConnected{.endpoint = "https://e", .user_name = "ada", .basic_enabled = true};

class IntegrationDisconnect : public testing::Test {
protected:
    // The body runs after the members below are built, so it can save through integration. The
    // save puts on disk the same settings that integration holds in memory. EXPECT is used because
    // ASSERT returns from the function, which does not compile in a constructor.
    IntegrationDisconnect() {
        EXPECT_TRUE(store->set("id/service-integration", "kxtok_abc"));
        EXPECT_TRUE(store->set("id/device-enrollment", "device identity"));
        EXPECT_TRUE(save_stored_integration(integration, kConnected));
    }

    // First member, so destroyed last, after the objects that hold paths in it.
    TempDir dir;
    FakeClock clock;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    ServiceIntegration integration{
        integration_paths(dir.path(), Environment(Variables{{"HOME", dir.path().string()}})), kConnected,
        IntegrationCredentials(store,
                               {.x_token = "id/service-integration", .device = "id/device-enrollment"}),
        clock};
    // No Connector is installed here, so nothing is ever started.
    ScriptedProcessRunner runner;
    ConnectorHost host{integration, runner, Environment(), [] { return std::optional<fs::path>(); }};
};

TEST_F(IntegrationDisconnect, RemovesTheCredentialAndTheFileAndKeepsTheDeviceIdentity) {
    const auto status = integration_disconnect(host);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status,
              integration_status_of(StoredIntegration{}, false, enhanced_collection_of(integration)));
    EXPECT_FALSE(fs::exists(integration.paths.state_path));
    EXPECT_EQ(integration.copy_settings(), StoredIntegration{});
    EXPECT_EQ(store->contents(),
              (std::map<std::string, std::string>{{"id/device-enrollment", "device identity"}}));

    // The next save writes the whole file again.
    ASSERT_TRUE(save_stored_integration(integration, *integration.copy_settings()));
    EXPECT_EQ(read_text(integration.paths.state_path), write_stored_integration(StoredIntegration{}));
}

TEST_F(IntegrationDisconnect, SucceedsASecondTimeWithNothingLeftToRemove) {
    ASSERT_TRUE(integration_disconnect(host));
    // The credential and the file are both gone by now, and a missing one counts as removed.
    const auto again = integration_disconnect(host);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->configured);
    EXPECT_FALSE(again->token_present);
}

TEST_F(IntegrationDisconnect, StopsAtAFailedCredentialDeleteWithTheFileAndSettingsInPlace) {
    store->fail("remove", "Could not remove from the Secret Service: locked");
    // The credential error is passed on word for word, with nothing added by the disconnect.
    EXPECT_EQ(
        integration_disconnect(host).error(),
        "Secret Service could not delete the X-Token (Could not remove from the Secret Service: locked).");
    EXPECT_TRUE(fs::exists(integration.paths.state_path));
    EXPECT_EQ(integration.copy_settings(), kConnected);
}

TEST_F(IntegrationDisconnect, StopsAtASettingsFileItCannotDeleteWithTheSettingsInMemoryKept) {
    fs::remove(integration.paths.state_path);
    // A directory in the file's place makes the delete fail. It is empty, and fs::remove would
    // take an empty directory away, so the delete under test must be one that refuses directories.
    fs::create_directories(integration.paths.state_path);
    const auto status = integration_disconnect(host);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().find(integration.paths.state_path.string()), std::string::npos)
        << status.error();
    EXPECT_TRUE(fs::is_directory(integration.paths.state_path));
    EXPECT_EQ(integration.copy_settings(), kConnected);
    // What was removed before the failure stays removed.
    EXPECT_FALSE(store->contents().contains("id/service-integration"));
}

TEST_F(IntegrationDisconnect, RemovesNothingWhenTheStateLockIsBroken) {
    // An exception that leaves the callback marks the settings lock as poisoned, and the
    // disconnect after it must give up before its first removal.
    EXPECT_THROW((void)integration.with_settings([](StoredIntegration&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(integration_disconnect(host).error(), "Service Integration state lock was poisoned.");
    EXPECT_TRUE(store->contents().contains("id/service-integration"));
    EXPECT_TRUE(fs::exists(integration.paths.state_path));
}

}  // namespace
