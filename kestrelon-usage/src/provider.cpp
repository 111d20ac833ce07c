/*
 * Turns provider descriptions into JSON and supplies the base behaviour of a provider. Serializing
 * a descriptor converts its instances one by one through the instance overload. Unless overridden,
 * forced and plain reads both end in `snapshot`, so a provider with one way of reading need not
 * tell them apart.
 */
#include "kestrelon/usage/provider.hpp"

namespace kestrelon::usage {

using nlohmann::json;

void to_json(json& out, const ProviderInstance& instance) {
    out = json::object();
    out["id"] = instance.id;
    out["displayName"] = instance.display_name;
    // Without a detail the key is left out rather than written as null.
    if (instance.detail)
        out["detail"] = *instance.detail;
    out["available"] = instance.available;
}

void to_json(json& out, const ProviderDescriptor& descriptor) {
    out = json::object();
    out["id"] = descriptor.id;
    out["displayName"] = descriptor.display_name;
    out["capabilities"] = descriptor.capabilities;
    out["instances"] = json::array();
    for (const auto& instance : descriptor.instances)
        out["instances"].push_back(json(instance));
    out["available"] = descriptor.available;
}

void UsageProvider::set_quota_refresh_interval(std::uint64_t) {}

ProviderResult<ProviderSnapshot> UsageProvider::force_snapshot(const std::string& instance_id) {
    return snapshot(instance_id);
}

ProviderResult<ProviderSnapshot> UsageProvider::read_snapshot(const std::string& instance_id) {
    return snapshot(instance_id);
}

bool UsageProvider::is_connected() {
    return false;
}

// The method name becomes the error's text, so the message names what was asked for; the request's
// JSON is ignored.
ProviderResult<json> UsageProvider::handle_request(const std::string& method, json) {
    return std::unexpected(ProviderError{ProviderErrorKind::CapabilityUnsupported, method});
}

}  // namespace kestrelon::usage
