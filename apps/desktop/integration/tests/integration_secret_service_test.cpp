// Runs under a private D-Bus session with its own unlocked keyring (with_session_keyring.sh), so it
// never touches the user's own keyring.

#include <gtest/gtest.h>

#include <cstdlib>

#include "kestrelon/integration/integration_credentials.hpp"
#include "kestrelon/platform/process.hpp"

using namespace kestrelon::integration;

namespace {

// The store and the lookup below both use this attribute; if they differed, secret-tool would find
// nothing.
constexpr const char* kApplication = "com.example.kestrelon-integration-test";

// What secret-tool finds under the item's attributes: the stored bytes, as another program sees them.
std::string secret_tool_lookup(const std::string& name) {
    kestrelon::platform::ProcessSpec lookup;
    lookup.program = "/usr/bin/secret-tool";
    lookup.arguments = {"lookup", "application", kApplication, "name", name};
    lookup.stdout_mode = kestrelon::platform::StreamMode::Pipe;
    // The exit status is not looked at, so an item that is not found shows as empty output, while
    // a run that fails gives a text no test expects.
    auto output = kestrelon::platform::system_process_runner().run(lookup, {});
    return output ? output->stdout_text : "secret-tool failed: " + output.error().message;
}

std::optional<std::string> stored(const IntegrationCredentials& credentials) {
    auto read = credentials.read_x_token();
    return read ? *read : std::optional<std::string>("read failed: " + read.error());
}

TEST(IntegrationCredentialsInTheSecretService, RunOnAPrivateSessionBus) {
    ASSERT_NE(std::getenv("KESTRELON_PRIVATE_KEYRING"), nullptr) << "run through with_session_keyring.sh";
}

TEST(IntegrationCredentialsInTheSecretService, KeepTheXTokenByteForByteUntilItIsDeleted) {
    // Checked again because a failed test does not stop the next one, and a filter can run this
    // one alone. The ASSERT returns before the store is created.
    ASSERT_NE(std::getenv("KESTRELON_PRIVATE_KEYRING"), nullptr);
    const CredentialTargets targets{.x_token = "com.example/service-integration",
                                    .device = "com.example/device"};
    IntegrationCredentials credentials(
        std::shared_ptr<kestrelon::platform::CredentialStore>(
            kestrelon::platform::create_secret_service_store(kApplication, "Kestrelon test")),
        targets);

    // The keyring must start without this item; one left from an earlier run fails the test here.
    const auto before = credentials.read_x_token();
    ASSERT_TRUE(before) << before.error();
    EXPECT_FALSE(before->has_value());

    // The trailing newline and the quotes would show a layer that trims or re-encodes the text.
    const std::string credential =
        "{\"deviceToken\":\"kdevt_" + std::string(64, 'b') + "\",\"xToken\":\"kxtok_z\"}\n";
    ASSERT_TRUE(credentials.save_x_token(credential));
    EXPECT_EQ(stored(credentials), std::optional<std::string>(credential));
    EXPECT_EQ(secret_tool_lookup(targets.x_token), credential);

    // A second save under the same target replaces the text; nothing of the longer first one may
    // remain.
    ASSERT_TRUE(credentials.save_x_token("kxtok_replaced"));
    EXPECT_EQ(stored(credentials), std::optional<std::string>("kxtok_replaced"));

    ASSERT_TRUE(credentials.delete_x_token());
    // This call finds nothing to remove and must still succeed.
    ASSERT_TRUE(credentials.delete_x_token());
    const auto after = credentials.read_x_token();
    ASSERT_TRUE(after) << after.error();
    EXPECT_FALSE(after->has_value());
    EXPECT_EQ(secret_tool_lookup(targets.x_token), "");
}

}  // namespace
