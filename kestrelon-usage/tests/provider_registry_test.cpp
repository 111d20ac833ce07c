/*
 * Exercises the provider registry with fake providers, then the defaults of the provider interface
 * and the JSON form of a descriptor. Providers are registered under an id, and every later lookup
 * or call goes through that id, failing with an error value when no provider has it. Each test
 * builds its own registry or provider, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrelon/test_support/fake_provider.hpp"
#include "kestrelon/usage/provider_registry.hpp"

using namespace kestrelon::usage;

namespace {

using kestrelon::test_support::FakeProvider;

// A provider that only names itself, shows `tag` as its display name and leaves every call it may
// to UsageProvider's defaults.
std::unique_ptr<FakeProvider> named(std::string id, std::string tag) {
    auto provider = std::make_unique<FakeProvider>(std::move(id), nullptr, FakeProvider::Defaults::Inherited);
    // The tag has to be set here, since callers hand the returned provider straight to the
    // registry as a temporary.
    provider->display_name = std::move(tag);
    return provider;
}

TEST(ProviderRegistry, RejectsSecondProviderWithSameIdAndKeepsTheFirst) {
    ProviderRegistry registry;
    ASSERT_TRUE(registry.register_provider(named("claude_code", "first")));

    auto second = registry.register_provider(named("claude_code", "second"));
    // Stops the test if registration succeeded, because error() may only be read from a failed
    // result.
    ASSERT_FALSE(second);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(second.error(), (ProviderError{ProviderErrorKind::DuplicateProvider, "claude_code"}));
    EXPECT_EQ(registry.size(), 1u);
    // Both providers share an id, so only the tag shows which one answers: "first" means the
    // refused registration replaced nothing.
    EXPECT_EQ(registry.call_snapshot("claude_code", "default")->display_name, "first");
}

TEST(ProviderRegistry, ListsInByteOrderOfTheIdWhateverTheRegistrationOrder) {
    ProviderRegistry registry;
    for (const char* id : {"codex", "claude_code", "workbuddy", "kiro", "qwenwork-cn"})
        ASSERT_TRUE(registry.register_provider(named(id, id)));

    std::vector<std::string> ids;
    for (const auto& descriptor : registry.list_provider_descriptors())
        ids.push_back(descriptor.id);
    // Order is decided at the first differing byte: "claude_code" precedes "codex" because 'l'
    // sorts before 'o', although codex was registered first.
    EXPECT_EQ(ids, (std::vector<std::string>{"claude_code", "codex", "kiro", "qwenwork-cn", "workbuddy"}));
}

TEST(ProviderRegistry, LooksUpByExactBytesOnly) {
    ProviderRegistry registry;
    ASSERT_TRUE(registry.register_provider(named("codex", "Codex")));

    EXPECT_EQ(registry.find("Codex"), nullptr);
    auto snapshot = registry.call_read_snapshot("Codex", "default");
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(provider_error_display(snapshot.error()), "provider Codex is not registered");
    // The leading space is not trimmed. The lookup fails before any provider is asked; had the
    // fake been reached, its inherited handler would have answered with CapabilityUnsupported
    // instead.
    auto request = registry.call_provider_request(" codex", "threads.list", nullptr);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind, ProviderErrorKind::ProviderNotFound);
}

TEST(UsageProvider, DefaultsForwardToSnapshotAndRefuseRequests) {
    FakeProvider provider("kiro", nullptr, FakeProvider::Defaults::Inherited);
    // The two calls use different instance ids to show that the argument is passed on to the
    // snapshot and not replaced by a fixed one.
    EXPECT_EQ(provider.force_snapshot("a")->instance_id, "a");
    EXPECT_EQ(provider.read_snapshot("b")->instance_id, "b");
    EXPECT_FALSE(provider.is_connected());

    auto answer = provider.handle_request("threads.list", nlohmann::json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(provider_error_display(answer.error()), "provider capability is not supported: threads.list");
    EXPECT_EQ(provider_error_code(answer.error().kind), "capability_unsupported");
}

TEST(ProviderDescriptor, WritesSortedKeysAndLeavesAnAbsentDetailOut) {
    ProviderDescriptor descriptor{
        "kiro",
        "Kiro",
        {"account.read", "usage.credits"},
        {{"default", "Default", std::nullopt, true}, {"second", "Second", "Native basic collection", false}},
        false};
    // Keys are sorted, but arrays keep their given order. The descriptor's own availability is
    // independent of its instances: it is false here while the first instance is true.
    EXPECT_EQ(
        nlohmann::json(descriptor).dump(),
        R"({"available":false,"capabilities":["account.read","usage.credits"],"displayName":"Kiro","id":"kiro",)"
        R"("instances":[{"available":true,"displayName":"Default","id":"default"},)"
        R"({"available":false,"detail":"Native basic collection","displayName":"Second","id":"second"}]})");
}

}  // namespace
