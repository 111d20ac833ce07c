#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/usage/provider.hpp"

namespace kestrelon::test_support {

// A provider whose answers a test sets up: its descriptor, what its snapshots hold, a failure, or a
// fault (an exception, as a programming error inside a provider or a library under it would raise).
// Given a journal, it writes every call made to it there as "<id>: <call>"; fakes sharing one
// journal show the order of calls across providers too.
class FakeProvider final : public usage::UsageProvider {
public:
    // Whether the calls a provider may leave out answer as scripted or as UsageProvider's defaults.
    enum class Defaults { Scripted, Inherited };

    explicit FakeProvider(std::string id, std::shared_ptr<std::vector<std::string>> journal = nullptr,
                          Defaults defaults = Defaults::Scripted)
        : display_name(id + " name"), id_(std::move(id)), journal_(std::move(journal)), defaults_(defaults) {}

    // The descriptor: one "default" instance, as available as the provider.
    std::string display_name;
    std::vector<std::string> capabilities{"usage.quotas"};
    bool available = true;

    // Every snapshot and request fails with this when set.
    std::optional<usage::ProviderError> failure;
    // A fault rather than a failure: every snapshot and request throws.
    bool throws = false;
    bool connected = false;

    // What a snapshot holds besides its ids, the display name and collected_at 42; the observed
    // values carry `provenance`.
    std::optional<usage::TokenUsage> token_usage;
    std::optional<usage::ProviderAccount> account;
    std::optional<std::vector<usage::QuotaWindow>> quotas;
    std::vector<std::string> warnings;
    usage::Provenance provenance{usage::ProvenanceSource::named(usage::SourceKind::LocalSessions)};

    int descriptor_calls = 0;

    void set_quota_refresh_interval(std::uint64_t seconds) override {
        if (defaults_ == Defaults::Inherited)
            return UsageProvider::set_quota_refresh_interval(seconds);
        note("interval " + std::to_string(seconds));
    }
    usage::ProviderDescriptor descriptor() override {
        ++descriptor_calls;
        return {
            id_, display_name, capabilities, {{"default", "Default", std::nullopt, available}}, available};
    }
    usage::ProviderResult<usage::ProviderSnapshot> snapshot(const std::string& instance_id) override {
        return answer("snapshot", instance_id);
    }
    usage::ProviderResult<usage::ProviderSnapshot> force_snapshot(const std::string& instance_id) override {
        if (defaults_ == Defaults::Inherited)
            return UsageProvider::force_snapshot(instance_id);
        return answer("force", instance_id);
    }
    usage::ProviderResult<usage::ProviderSnapshot> read_snapshot(const std::string& instance_id) override {
        if (defaults_ == Defaults::Inherited)
            return UsageProvider::read_snapshot(instance_id);
        return answer("read", instance_id);
    }
    bool is_connected() override {
        return defaults_ == Defaults::Inherited ? UsageProvider::is_connected() : connected;
    }
    // Echoes the method and its parameters.
    usage::ProviderResult<nlohmann::json> handle_request(const std::string& method,
                                                         nlohmann::json params) override {
        if (defaults_ == Defaults::Inherited)
            return UsageProvider::handle_request(method, std::move(params));
        note("request " + method + " " + params.dump());
        if (throws)
            throw std::runtime_error("provider blew up");
        if (failure)
            return std::unexpected(*failure);
        return nlohmann::json{{"echo", method}, {"params", std::move(params)}};
    }

private:
    void note(const std::string& what) {
        if (journal_)
            journal_->push_back(id_ + ": " + what);
    }

    usage::ProviderResult<usage::ProviderSnapshot> answer(const char* operation,
                                                          const std::string& instance_id) {
        note(std::string(operation) + " " + instance_id);
        if (throws)
            throw std::runtime_error("provider blew up");
        if (failure)
            return std::unexpected(*failure);
        usage::ProviderSnapshot snapshot{
            .provider_id = id_, .instance_id = instance_id, .display_name = display_name, .collected_at = 42};
        if (token_usage)
            snapshot.token_usage = usage::ObservedValue<usage::TokenUsage>{*token_usage, provenance};
        if (account)
            snapshot.account = usage::ObservedValue<usage::ProviderAccount>{*account, provenance};
        if (quotas)
            snapshot.quotas = usage::ObservedValue<std::vector<usage::QuotaWindow>>{*quotas, provenance};
        snapshot.warnings = warnings;
        return snapshot;
    }

    std::string id_;
    std::shared_ptr<std::vector<std::string>> journal_;
    Defaults defaults_;
};

}  // namespace kestrelon::test_support
