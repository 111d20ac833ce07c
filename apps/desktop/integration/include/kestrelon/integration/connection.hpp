#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/integration/stored_integration.hpp"

namespace kestrelon::integration {

inline constexpr std::string_view kEndpointNotUrlError =
    "The ingest endpoint must be a valid HTTP or HTTPS URL.";
inline constexpr std::string_view kEndpointNotBaseUrlError =
    "The ingest endpoint must be a valid HTTP or HTTPS base URL without query parameters.";
// The X-Token travels in a header of every report, so it never goes over plain HTTP to another
// machine; plain HTTP stays open for a collector on this machine during development.
inline constexpr std::string_view kEndpointNotSecureError =
    "The ingest endpoint must use HTTPS; plain HTTP is allowed only for a local development address.";

// The longest user id or user name, in UTF-8 bytes after trimming.
inline constexpr std::size_t kLongestConnectionField = 1024;

// The one form of a Data Endpoint that we save and compare: read as a browser reads it (scheme and
// host in lower case, the default port dropped) and written back without any trailing "/". Only
// an https base URL, or an http one to "localhost", "127.0.0.1" or "[::1]", is accepted: no user
// name, password, query or fragment.
std::expected<std::string, std::string> normalize_ingest_endpoint(std::string_view endpoint);

// A user id or user name trimmed of white space: at most 1024 bytes and no control characters,
// else `field` followed by " is invalid.". The empty text is accepted.
std::expected<std::string, std::string> validate_connection_field(std::string_view text,
                                                                  std::string_view field);

// Where a saved connection came from when it came from a device enrollment: shown to the user
// beside the connection, and kept by a later save that changes neither the endpoint, the user id
// nor the X-Token.
struct EnrollmentDetails {
    std::string enrollment_endpoint;  // as the user configured it
    std::optional<std::string> masked_invitation_code;
};

// Checks and saves a connection: the settings file first, then the X-Token in the Secret Service,
// then the settings in memory. `x_token` is the new credential text, or none to keep the stored
// one. When the credential cannot be saved, the settings file is put back as it was (removed when
// there was none) and the credential store's text is the error.
std::expected<void, std::string> save_connection(ServiceIntegration& state, std::string_view endpoint,
                                                 std::optional<std::string_view> x_token,
                                                 std::string_view user_id, std::string_view user_name,
                                                 std::optional<EnrollmentDetails> enrollment);

}  // namespace kestrelon::integration
