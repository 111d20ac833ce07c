/*
 * Parameterised tests that reach a store only through the StoreKind they are given. They run once
 * a test source that includes them instantiates CredentialStoreContract with its kinds. Each test
 * removes its entries at the end, because the tests reuse an application name and a persistent
 * store would still hold them in the next run.
 */
#pragma once

// What every credential store must do, run against the in-memory store in the platform tests and
// against the real Secret Service in its own test under a private session bus and keyring.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "kestrelon/platform/credential_store.hpp"

namespace kestrelon::platform::contract {

// Builds a store for an application name; stores of different names must not share secrets.
using StoreFactory = std::function<std::unique_ptr<CredentialStore>(const std::string& application)>;

struct StoreKind {
    std::string name;
    StoreFactory make;
    // GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
    // object.
    friend void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }
};

class CredentialStoreContract : public ::testing::TestWithParam<StoreKind> {
protected:
    std::unique_ptr<CredentialStore> make(const std::string& application) {
        return GetParam().make(application);
    }

    // A failed read records a test failure and returns a marker text, so it cannot pass for an
    // absent secret, which is nullopt.
    static std::optional<std::string> read(CredentialStore& store, std::string_view name) {
        auto value = store.get(name);
        EXPECT_TRUE(value) << (value ? "" : value.error().message);
        return value ? *value : std::optional<std::string>("<read failed>");
    }
};

TEST_P(CredentialStoreContract, StoresReplacesAndRemovesByName) {
    auto store = make("com.brivel.kestrelon.contract");
    EXPECT_EQ(read(*store, "notification.webhookUrl"), std::nullopt);

    ASSERT_TRUE(store->set("notification.webhookUrl", "https://chat.test/hook/first"));
    ASSERT_TRUE(store->set("notification.signingSecret", "s1"));
    EXPECT_EQ(read(*store, "notification.webhookUrl"), "https://chat.test/hook/first");

    ASSERT_TRUE(store->set("notification.webhookUrl", "https://chat.test/hook/second"));
    EXPECT_EQ(read(*store, "notification.webhookUrl"), "https://chat.test/hook/second");
    // Replacing one secret must leave its neighbour alone, and so must the removal below.
    EXPECT_EQ(read(*store, "notification.signingSecret"), "s1");

    ASSERT_TRUE(store->remove("notification.webhookUrl"));
    EXPECT_EQ(read(*store, "notification.webhookUrl"), std::nullopt);
    EXPECT_EQ(read(*store, "notification.signingSecret"), "s1");
    // Removing what is not there succeeds.
    EXPECT_TRUE(store->remove("notification.webhookUrl"));
    ASSERT_TRUE(store->remove("notification.signingSecret"));
}

TEST_P(CredentialStoreContract, KeepsSecretsByteForByte) {
    auto store = make("com.brivel.kestrelon.contract");
    const std::string long_secret(4096, 'k');
    // The samples would expose a store that trims blanks, alters control characters, re-encodes
    // multi-byte text or cuts long values. All go under one name, so each pass also overwrites the
    // last.
    for (const std::string& secret : {std::string("  blanks around  "), std::string("line\nfeed\ttab"),
                                      std::string("пароль ✅ 密钥"), long_secret}) {
        ASSERT_TRUE(store->set("secret", secret));
        EXPECT_EQ(read(*store, "secret"), secret);
    }
    ASSERT_TRUE(store->remove("secret"));
}

TEST_P(CredentialStoreContract, ApplicationsDoNotShareSecrets) {
    auto ours = make("com.brivel.kestrelon.contract");
    auto theirs = make("com.brivel.other.contract");
    // Both applications use the same name, so a store that ignored the application would fail at
    // the first read of the other side.
    ASSERT_TRUE(ours->set("shared.name", "ours"));
    EXPECT_EQ(read(*theirs, "shared.name"), std::nullopt);
    ASSERT_TRUE(theirs->set("shared.name", "theirs"));
    EXPECT_EQ(read(*ours, "shared.name"), "ours");
    ASSERT_TRUE(ours->remove("shared.name"));
    EXPECT_EQ(read(*theirs, "shared.name"), "theirs");
    ASSERT_TRUE(theirs->remove("shared.name"));
}

}  // namespace kestrelon::platform::contract
