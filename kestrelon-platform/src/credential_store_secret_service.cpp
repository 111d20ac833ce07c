/*
 * Stores secrets in the desktop's Secret Service through libsecret's blocking calls. An item is
 * found by the pair of application and name attributes under one schema, which the store creates
 * once and releases in its destructor. Each operation passes an ErrorHolder to libsecret and turns
 * a reported GError into an Io error with its text.
 */
#include <libsecret/secret.h>
#include <string.h>

#include "kestrelon/platform/credential_store.hpp"

namespace kestrelon::platform {

namespace {

// Owns a GError and frees it on every return path.
struct ErrorHolder {
    // Must be null when its address is passed on: GLib reports an error only into an empty
    // pointer.
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error)
            g_error_free(error);
    }
    // The fallback also serves a call that fails without filling in an error, which set() allows
    // for.
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

class SecretServiceStore final : public CredentialStore {
public:
    SecretServiceStore(std::string application, std::string label_prefix)
        : application_(std::move(application)),
          label_prefix_(std::move(label_prefix)),
          // Items are found by their attributes; the schema name keeps them apart from other
          // programs' items that happen to use the same attribute names.
          schema_(secret_schema_new((application_ + ".Credential").c_str(), SECRET_SCHEMA_NONE, "application",
                                    SECRET_SCHEMA_ATTRIBUTE_STRING, "name", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                    nullptr)) {}

    ~SecretServiceStore() override { secret_schema_unref(schema_); }

    // A copy would release the same schema reference a second time.
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    Result<std::optional<std::string>> get(std::string_view name) override {
        // A string_view need not end in a zero byte, and libsecret takes C strings.
        const std::string key(name);
        ErrorHolder failure;
        gchar* secret = secret_password_lookup_sync(schema_, nullptr, &failure.error, "application",
                                                    application_.c_str(), "name", key.c_str(), nullptr);
        // A null secret alone could mean a failure or a missing item, so the error is looked at
        // first.
        if (failure.error)
            return std::unexpected(
                Error{ErrorKind::Io, "Could not read from the Secret Service: " + failure.text()});
        if (!secret)
            return std::optional<std::string>{};
        std::optional<std::string> value(secret);
        // Clears the memory before freeing it.
        secret_password_free(secret);
        return value;
    }

    Result<void> set(std::string_view name, std::string_view secret) override {
        const std::string key(name);
        std::string value(secret);
        // The label is what a password manager displays and plays no part in lookups. Storing
        // again under the same attributes updates the existing item.
        const std::string label = label_prefix_ + " " + key;
        ErrorHolder failure;
        const gboolean stored = secret_password_store_sync(
            schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &failure.error,
            "application", application_.c_str(), "name", key.c_str(), nullptr);
        // Wipes our copy before the result is examined, so both return paths are covered. The
        // compiler may not drop explicit_bzero, as it may a memset on a buffer about to die.
        explicit_bzero(value.data(), value.size());
        if (failure.error || !stored)
            return std::unexpected(
                Error{ErrorKind::Io, "Could not write to the Secret Service: " + failure.text()});
        return {};
    }

    Result<void> remove(std::string_view name) override {
        const std::string key(name);
        ErrorHolder failure;
        // FALSE without an error only says that nothing was stored under the name.
        secret_password_clear_sync(schema_, nullptr, &failure.error, "application", application_.c_str(),
                                   "name", key.c_str(), nullptr);
        if (failure.error)
            return std::unexpected(
                Error{ErrorKind::Io, "Could not remove from the Secret Service: " + failure.text()});
        return {};
    }

private:
    // Must stay declared before schema_: members are initialised in declaration order, and the
    // schema's name is built from this one.
    std::string application_;
    std::string label_prefix_;
    SecretSchema* schema_;
};

}  // namespace

std::unique_ptr<CredentialStore> create_secret_service_store(std::string application,
                                                             std::string label_prefix) {
    return std::make_unique<SecretServiceStore>(std::move(application), std::move(label_prefix));
}

}  // namespace kestrelon::platform
