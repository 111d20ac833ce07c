#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrelon/platform/error.hpp"

namespace kestrelon::platform {

// The user's protected store of secrets, one text per name (webhook URLs, signing secrets). Secrets
// never go into our own files; they live here, and nothing read from here is logged.
//
// Any thread may call; calls may block (the store may be another process).
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret stored under `name`, or nothing when there is none.
    virtual Result<std::optional<std::string>> get(std::string_view name) = 0;
    // Stores `secret` under `name`, replacing what was there.
    virtual Result<void> set(std::string_view name, std::string_view secret) = 0;
    // Removes the secret stored under `name`; removing a name that holds nothing succeeds.
    virtual Result<void> remove(std::string_view name) = 0;
};

// A store in memory, for tests. A failure planted for an operation ("get", "set" or "remove") is
// answered by every call of it until cleared.
class MemoryCredentialStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view name) override;
    Result<void> set(std::string_view name, std::string_view secret) override;
    Result<void> remove(std::string_view name) override;

    void fail(std::string_view operation, std::string message);
    void clear_failures();
    // Everything stored, by name.
    std::map<std::string, std::string> contents() const;

private:
    std::optional<Error> planted(std::string_view operation) const;

    mutable std::mutex lock_;
    std::map<std::string, std::string, std::less<>> secrets_;
    std::map<std::string, std::string, std::less<>> failures_;
};

// The Secret Service of the user's session (GNOME Keyring, KWallet and others) through libsecret.
// Items carry the attributes "application" = `application` and "name" = the secret's name, and are
// kept in the default collection. Declared here, defined by the kestrelon-platform-secret-service
// library: only programs that link it load libsecret.
std::unique_ptr<CredentialStore> create_secret_service_store(std::string application,
                                                             std::string label_prefix);

}  // namespace kestrelon::platform
