#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelon/engine/engine.hpp"
#include "kestrelon/usage/provider.hpp"
#include "kestrelon/usage/provider_registry.hpp"

namespace kestrelon::engine::testing {

// A provider whose answers a test sets up, recording every call the engine makes to it in one
// journal shared by all fakes of a test, so the order across providers shows too.
class FakeProvider final : public usage::UsageProvider {
public:
    FakeProvider(std::string id, bool available, std::shared_ptr<std::vector<std::string>> journal)
        : id_(std::move(id)), available_(available), journal_(std::move(journal)) {}

    std::optional<usage::ProviderError> failure;
    // A fault rather than a failure: every snapshot and request throws, as a programming error in a
    // provider or a library under it would.
    bool throws = false;
    bool connected = false;
    std::optional<usage::TokenUsage> token_usage;
    std::optional<usage::ProviderAccount> account;
    int descriptor_calls = 0;

    void set_quota_refresh_interval(std::uint64_t seconds) override {
        note("interval " + std::to_string(seconds));
    }
    usage::ProviderDescriptor descriptor() override {
        ++descriptor_calls;
        return {id_,
                id_ + " name",
                {"usage.quotas"},
                {{"default", "Default", std::nullopt, available_}},
                available_};
    }
    usage::ProviderResult<usage::ProviderSnapshot> snapshot(const std::string& instance_id) override {
        return answer("snapshot", instance_id);
    }
    usage::ProviderResult<usage::ProviderSnapshot> force_snapshot(const std::string& instance_id) override {
        return answer("force", instance_id);
    }
    usage::ProviderResult<usage::ProviderSnapshot> read_snapshot(const std::string& instance_id) override {
        return answer("read", instance_id);
    }
    bool is_connected() override { return connected; }
    usage::ProviderResult<nlohmann::json> handle_request(const std::string& method,
                                                         nlohmann::json params) override {
        note("request " + method + " " + params.dump());
        if (throws)
            throw std::runtime_error("provider blew up");
        if (failure)
            return std::unexpected(*failure);
        return nlohmann::json{{"echo", method}, {"params", std::move(params)}};
    }

private:
    void note(const std::string& what) { journal_->push_back(id_ + ": " + what); }

    usage::ProviderResult<usage::ProviderSnapshot> answer(const char* operation,
                                                          const std::string& instance_id) {
        note(std::string(operation) + " " + instance_id);
        if (throws)
            throw std::runtime_error("provider blew up");
        if (failure)
            return std::unexpected(*failure);
        usage::ProviderSnapshot snapshot{.provider_id = id_,
                                         .instance_id = instance_id,
                                         .display_name = id_ + " name",
                                         .collected_at = 42};
        usage::Provenance provenance{usage::ProvenanceSource::named(usage::SourceKind::LocalSessions)};
        if (token_usage)
            snapshot.token_usage = usage::ObservedValue<usage::TokenUsage>{*token_usage, provenance};
        if (account)
            snapshot.account = usage::ObservedValue<usage::ProviderAccount>{*account, provenance};
        return snapshot;
    }

    std::string id_;
    bool available_;
    std::shared_ptr<std::vector<std::string>> journal_;
};

// An engine over fake providers; `add` keeps a handle on each fake for the test to set up.
class FakeEngine {
public:
    FakeProvider& add(const std::string& id, bool available = true) {
        auto provider = std::make_unique<FakeProvider>(id, available, journal);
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
