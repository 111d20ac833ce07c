/*
 * Keeps usage providers in a map under the id from their own descriptor and forwards requests to
 * them by that id. Registration hands ownership to the map, and what callers get back is a raw
 * pointer that the map still owns. Each forwarding call first goes through lookup, which turns an
 * absent id into a ProviderNotFound error, and only then runs the operation on the provider.
 */
#include "kestrelon/usage/provider_registry.hpp"

namespace kestrelon::usage {

ProviderResult<void> ProviderRegistry::register_provider(std::unique_ptr<UsageProvider> provider) {
    // Read through the pointer before any check, so the argument must not be null. The copy of the
    // id serves as map key or as error detail, whichever comes next.
    auto id = provider->descriptor().id;
    // On a duplicate id the earlier provider stays in place and the new one is destroyed with the
    // parameter.
    if (providers_.contains(id))
        return std::unexpected(ProviderError{ProviderErrorKind::DuplicateProvider, id});
    providers_.emplace(std::move(id), std::move(provider));
    return {};
}

UsageProvider* ProviderRegistry::find(const std::string& id) const {
    auto found = providers_.find(id);
    return found == providers_.end() ? nullptr : found->second.get();
}

ProviderResult<UsageProvider*> ProviderRegistry::lookup(const std::string& id) const {
    if (auto* provider = find(id))
        return provider;
    return std::unexpected(ProviderError{ProviderErrorKind::ProviderNotFound, id});
}

std::vector<ProviderDescriptor> ProviderRegistry::list_provider_descriptors() const {
    std::vector<ProviderDescriptor> descriptors;
    descriptors.reserve(providers_.size());
    // The descriptors come out in the iteration order of the map, not in order of registration.
    for (const auto& [id, provider] : providers_)
        descriptors.push_back(provider->descriptor());
    return descriptors;
}

// The operation is a pointer to a UsageProvider member function, which lets the three snapshot
// calls share one lookup and one error path. Whatever error the provider returns is passed on
// unchanged.
ProviderResult<ProviderSnapshot> ProviderRegistry::call(const std::string& provider_id,
                                                        SnapshotOperation operation,
                                                        const std::string& instance_id) {
    auto provider = lookup(provider_id);
    if (!provider)
        return std::unexpected(provider.error());
    return ((*provider)->*operation)(instance_id);
}

ProviderResult<ProviderSnapshot> ProviderRegistry::call_snapshot(const std::string& provider_id,
                                                                 const std::string& instance_id) {
    return call(provider_id, &UsageProvider::snapshot, instance_id);
}

ProviderResult<ProviderSnapshot> ProviderRegistry::call_force_snapshot(const std::string& provider_id,
                                                                       const std::string& instance_id) {
    return call(provider_id, &UsageProvider::force_snapshot, instance_id);
}

ProviderResult<ProviderSnapshot> ProviderRegistry::call_read_snapshot(const std::string& provider_id,
                                                                      const std::string& instance_id) {
    return call(provider_id, &UsageProvider::read_snapshot, instance_id);
}

ProviderResult<nlohmann::json> ProviderRegistry::call_provider_request(const std::string& provider_id,
                                                                       const std::string& method,
                                                                       nlohmann::json params) {
    auto provider = lookup(provider_id);
    if (!provider)
        return std::unexpected(provider.error());
    return (*provider)->handle_request(method, std::move(params));
}

}  // namespace kestrelon::usage
