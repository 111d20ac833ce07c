// Runs under a private D-Bus session with its own unlocked keyring (with_session_keyring.sh), so it
// never touches the user's own keyring.

#include <cstdlib>

#include "credential_store_contract.hpp"

namespace kestrelon::platform::contract {
namespace {

INSTANTIATE_TEST_SUITE_P(SecretService, CredentialStoreContract,
                         ::testing::Values(StoreKind{"Libsecret",
                                                     [](const std::string& application) {
                                                         return create_secret_service_store(application,
                                                                                            "Kestrelon test");
                                                     }}),
                         [](const auto& row) { return row.param.name; });

TEST(SecretServiceStore, RunsOnAPrivateSessionBus) {
    // A test that reached the user's real session would write into the user's keyring.
    const char* bus = std::getenv("KESTRELON_PRIVATE_KEYRING");
    ASSERT_NE(bus, nullptr) << "run through with_session_keyring.sh";
}

}  // namespace
}  // namespace kestrelon::platform::contract
