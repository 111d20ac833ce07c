#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kestrelon/engine/engine.hpp"
#include "kestrelon/test_support/fake_provider.hpp"
#include "kestrelon/usage/provider_registry.hpp"

namespace kestrelon::engine::testing {

// An engine over fake providers; `add` keeps a handle on each fake for the test to set up. All its
// fakes write to one journal, so the order of calls across providers shows too.
class FakeEngine {
public:
    test_support::FakeProvider& add(const std::string& id, bool available = true) {
        auto provider = std::make_unique<test_support::FakeProvider>(id, journal);
        provider->available = available;
        auto* handle = provider.get();
        (void)registry_.register_provider(std::move(provider));
        return *handle;
    }

    // For registering real providers beside the fakes.
    usage::ProviderRegistry& registry() { return registry_; }

    Engine build() { return Engine(std::move(registry_), PlatformInfo{"linux", "x86_64"}, std::move(seams)); }

    // Empty by default, so no test reaches the real home folder by accident.
    EngineSeams seams;

    std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();

private:
    usage::ProviderRegistry registry_;
};

}  // namespace kestrelon::engine::testing
