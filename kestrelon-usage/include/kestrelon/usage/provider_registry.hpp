#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/usage/provider.hpp"

namespace kestrelon::usage {

// The providers by id. std::map over std::string compares the ids byte by byte, so every listing
// comes out in ascending byte order whatever the order of registration.
class ProviderRegistry {
public:
    // Stores the provider under the id its descriptor gives. A second provider with the same id is
    // refused (and destroyed); the first stays in place.
    ProviderResult<void> register_provider(std::unique_ptr<UsageProvider> provider);

    // Exact, byte-equal lookup.
    UsageProvider* find(const std::string& id) const;

    std::vector<ProviderDescriptor> list_provider_descriptors() const;

    ProviderResult<ProviderSnapshot> call_snapshot(const std::string& provider_id,
                                                   const std::string& instance_id);
    ProviderResult<ProviderSnapshot> call_force_snapshot(const std::string& provider_id,
                                                         const std::string& instance_id);
    ProviderResult<ProviderSnapshot> call_read_snapshot(const std::string& provider_id,
                                                        const std::string& instance_id);
    ProviderResult<nlohmann::json> call_provider_request(const std::string& provider_id,
                                                         const std::string& method, nlohmann::json params);

    std::size_t size() const { return providers_.size(); }

private:
    using SnapshotOperation = ProviderResult<ProviderSnapshot> (UsageProvider::*)(const std::string&);

    ProviderResult<ProviderSnapshot> call(const std::string& provider_id, SnapshotOperation operation,
                                          const std::string& instance_id);
    ProviderResult<UsageProvider*> lookup(const std::string& id) const;

    std::map<std::string, std::unique_ptr<UsageProvider>> providers_;
};

}  // namespace kestrelon::usage
