#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/credential_store.hpp"
#include "kestrelon/platform/http_client.hpp"

namespace kestrelon::integration {

// The first six characters of every X-Token and of every device token the platform issues.
inline constexpr std::string_view kXTokenPrefix = "kxtok_";
inline constexpr std::string_view kDeviceTokenPrefix = "kdevt_";

// What replaces a stored token in any text we show or record: eight bullets (U+2022).
inline constexpr std::string_view kTokenMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The names of the integration's two items in the credential store. The desktop core builds them
// from the brand profile and hands them in, since the integration does not link the core.
struct CredentialTargets {
    std::string x_token;  // desktopIdentifier + "/service-integration"
    std::string device;   // desktopIdentifier + "/device-enrollment"
};

// The X-Token credential (and, after an enrollment, the device token beside it) in the user's
// Secret Service. Reads and writes take no lock of ours: the last writer wins.
class IntegrationCredentials {
public:
    IntegrationCredentials(std::shared_ptr<platform::CredentialStore> store, CredentialTargets targets);

    // The credential text, or nothing when none was ever saved (an empty text is a saved one).
    // "Secret Service could not read the X-Token (<the store's text>)." when the read fails; the
    // decoder's text when the stored bytes are not UTF-8.
    std::expected<std::optional<std::string>, std::string> read_x_token() const;
    // Creates or replaces the credential with `credential_text`, byte for byte.
    // "Secret Service could not save the X-Token (<the store's text>)." when the write fails.
    std::expected<void, std::string> save_x_token(std::string_view credential_text) const;
    // Removes the credential; one that does not exist counts as removed.
    // "Secret Service could not delete the X-Token (<the store's text>)." otherwise.
    std::expected<void, std::string> delete_x_token() const;

    platform::CredentialStore& store() const { return *store_; }
    const CredentialTargets& targets() const { return targets_; }

private:
    std::shared_ptr<platform::CredentialStore> store_;
    CredentialTargets targets_;
};

// The tokens a credential text holds. The plain form (any text not starting with "{", the empty
// text included) is the X-Token alone; the enrolled form is the compact JSON object
// {"deviceToken":…,"xToken":…} that enrollment writes.
struct IntegrationTokens {
    std::string x_token;
    std::optional<std::string> device_token;

    friend bool operator==(const IntegrationTokens&, const IntegrationTokens&) = default;
};

// The token forms a credential holds: an X-Token begins with kXTokenPrefix, a device token is
// kDeviceTokenPrefix and 64 hexadecimal digits. Any other JSON value is neither.
bool is_x_token(const nlohmann::json& value);
bool is_device_token(const nlohmann::json& value);

// Splits a credential text. An enrolled form that is not a JSON object, lacks a member or whose
// tokens do not have their prefix and length (device token: the prefix and 64 hexadecimal digits)
// is an error, damaged_credential_error(): such a credential is never taken for a token.
std::expected<IntegrationTokens, std::string> parse_integration_credential(std::string_view credential_text);

// "The saved X-Token credential is damaged. Save the connection again."
std::string damaged_credential_error();

// "The X-Token is missing."
std::string x_token_missing_error();

// The text with every occurrence of the whole credential text, then of its X-Token, then of its
// device token (each when not empty) replaced by kTokenMask. An empty credential text changes
// nothing.
std::string redact_integration_tokens(std::string_view text, std::string_view credential_text);

// An HTTP client error as its display text, with the stored tokens redacted.
std::string redacted_error_text(std::string_view credential_text, const platform::HttpError& error);

// "X-Token: ••••••••" for a line that names a token header ("x-token" or "x-kestrelon-token" in
// any case, "_" counting as "-"); any other line unchanged.
std::string mask_x_token(std::string_view line);

}  // namespace kestrelon::integration
