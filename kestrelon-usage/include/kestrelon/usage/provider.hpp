#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/usage/provider_error.hpp"
#include "kestrelon/usage/records.hpp"

namespace kestrelon::usage {

struct ProviderInstance {
    std::string id;
    std::string display_name;
    std::optional<std::string> detail;
    bool available = false;
    bool operator==(const ProviderInstance&) const = default;
};

struct ProviderDescriptor {
    std::string id;
    std::string display_name;
    std::vector<std::string> capabilities;
    std::vector<ProviderInstance> instances;
    bool available = false;
    bool operator==(const ProviderDescriptor&) const = default;
};

void to_json(nlohmann::json& out, const ProviderInstance& instance);
void to_json(nlohmann::json& out, const ProviderDescriptor& descriptor);

// One metered agent. The engine owns one object per agent for the life of the process and calls it
// one operation at a time, so providers need no locking of their own against the engine.
class UsageProvider {
public:
    virtual ~UsageProvider() = default;

    // The refresh period of the caller's pages, already clamped to 30..60 seconds. Ignored unless a
    // provider has a use for it.
    virtual void set_quota_refresh_interval(std::uint64_t seconds);

    // Computed anew on every call: an agent may be installed or removed while we run.
    virtual ProviderDescriptor descriptor() = 0;

    virtual ProviderResult<ProviderSnapshot> snapshot(const std::string& instance_id) = 0;

    // Fresh data where the provider would otherwise reuse what it holds.
    virtual ProviderResult<ProviderSnapshot> force_snapshot(const std::string& instance_id);

    // The provider's stored data where it keeps any.
    virtual ProviderResult<ProviderSnapshot> read_snapshot(const std::string& instance_id);

    virtual bool is_connected();

    virtual ProviderResult<nlohmann::json> handle_request(const std::string& method, nlohmann::json params);
};

}  // namespace kestrelon::usage
