/*
 * Keeps secrets in memory and can be made to fail on request. A message left by fail() under
 * "get", "set" or "remove" makes that operation answer an Io error until clear_failures() is
 * called. The public methods hold one mutex for their whole body, so the two maps are read and
 * changed under it.
 */
#include "kestrelon/platform/credential_store.hpp"

namespace kestrelon::platform {

// Takes no lock itself, so the caller must already hold lock_.
std::optional<Error> MemoryCredentialStore::planted(std::string_view operation) const {
    const auto found = failures_.find(operation);
    if (found == failures_.end())
        return std::nullopt;
    return Error{ErrorKind::Io, found->second};
}

Result<std::optional<std::string>> MemoryCredentialStore::get(std::string_view name) {
    std::lock_guard guard(lock_);
    if (auto failure = planted("get"))
        return std::unexpected(*failure);
    const auto found = secrets_.find(name);
    // An unknown name is a success holding an empty optional, which callers must tell apart from
    // an error.
    if (found == secrets_.end())
        return std::optional<std::string>{};
    return std::optional<std::string>{found->second};
}

Result<void> MemoryCredentialStore::set(std::string_view name, std::string_view secret) {
    std::lock_guard guard(lock_);
    // Tested before the map is touched, so a planted failure leaves the earlier secret in place.
    if (auto failure = planted("set"))
        return std::unexpected(*failure);
    secrets_.insert_or_assign(std::string(name), std::string(secret));
    return {};
}

Result<void> MemoryCredentialStore::remove(std::string_view name) {
    std::lock_guard guard(lock_);
    if (auto failure = planted("remove"))
        return std::unexpected(*failure);
    if (const auto found = secrets_.find(name); found != secrets_.end())
        secrets_.erase(found);
    return {};
}

void MemoryCredentialStore::fail(std::string_view operation, std::string message) {
    std::lock_guard guard(lock_);
    failures_.insert_or_assign(std::string(operation), std::move(message));
}

void MemoryCredentialStore::clear_failures() {
    std::lock_guard guard(lock_);
    failures_.clear();
}

std::map<std::string, std::string> MemoryCredentialStore::contents() const {
    std::lock_guard guard(lock_);
    return {secrets_.begin(), secrets_.end()};
}

}  // namespace kestrelon::platform
