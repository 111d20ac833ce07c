/*
 * Runs the shared credential store contract against a newly built in-memory store, then checks
 * separately that a planted failure answers until it is cleared.
 */
#include "credential_store_contract.hpp"

namespace kestrelon::platform::contract {
namespace {

INSTANTIATE_TEST_SUITE_P(Memory, CredentialStoreContract,
                         ::testing::Values(StoreKind{
                             "InMemory",
                             [](const std::string&) -> std::unique_ptr<CredentialStore> {
                                 return std::make_unique<MemoryCredentialStore>();
                             }}),
                         [](const auto& row) { return row.param.name; });

TEST(MemoryCredentialStore, AnswersPlantedFailuresUntilCleared) {
    MemoryCredentialStore store;
    store.fail("set", "locked");
    // The refused write must leave nothing stored.
    const auto refused = store.set("a", "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "locked");
    EXPECT_TRUE(store.contents().empty());
    // The failure was planted for "set" alone, so reading still succeeds, even though no entry
    // named "a" exists.
    EXPECT_TRUE(store.get("a"));
    store.clear_failures();
    EXPECT_TRUE(store.set("a", "b"));
    EXPECT_EQ(store.contents(), (std::map<std::string, std::string>{{"a", "b"}}));
}

}  // namespace
}  // namespace kestrelon::platform::contract
