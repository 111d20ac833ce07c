/*
 * Stands in for a usage provider and answers from public fields that a test sets. The fields are
 * read again on each call, so they can be changed between calls. An exception takes precedence
 * over a failure, and a failure over a normal answer; descriptor looks at none of them and keeps
 * working while the others fail.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelon/usage/provider.hpp"

namespace kestrelon::desktop::testing {

// A provider whose snapshot a test sets up: warnings, a quota list, a failure, or a fault (an
// exception, as a programming error inside a provider would raise).
class ScriptedProvider final : public usage::UsageProvider {
public:
    explicit ScriptedProvider(std::string id) : id_(std::move(id)) {}

    std::vector<std::string> warnings;
    bool with_quotas = false;
    std::optional<usage::ProviderError> failure;
    bool throws = false;

    usage::ProviderDescriptor descriptor() override {
        return {id_, id_ + " name", {"usage.quotas"}, {{"default", "Default", std::nullopt, true}}, true};
    }
    usage::ProviderResult<usage::ProviderSnapshot> snapshot(const std::string& instance_id) override {
        if (throws)
            throw std::runtime_error("provider blew up");
        if (failure)
            return std::unexpected(*failure);
        // The time is a fixed 42, so a test can compare whole results.
        usage::ProviderSnapshot snapshot{.provider_id = id_,
                                         .instance_id = instance_id,
                                         .display_name = id_ + " name",
                                         .collected_at = 42};
        // The list is present but has no windows, which differs from leaving quotas unset.
        if (with_quotas)
            snapshot.quotas = usage::ObservedValue<std::vector<usage::QuotaWindow>>{
                {}, usage::Provenance{usage::ProvenanceSource::labelled("claude_status_line")}};
        // Copied, not moved, so a second snapshot carries the same warnings.
        snapshot.warnings = warnings;
        return snapshot;
    }
    usage::ProviderResult<nlohmann::json> handle_request(const std::string& method,
                                                         nlohmann::json params) override {
        if (throws)
            throw std::runtime_error("provider blew up");
        if (failure)
            return std::unexpected(*failure);
        // Sending back the method and parameters lets a test check what reached the provider.
        return nlohmann::json{{"echo", method}, {"params", std::move(params)}};
    }

private:
    std::string id_;
};

}  // namespace kestrelon::desktop::testing
