#pragma once

#include <expected>
#include <string>
#include <string_view>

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

}  // namespace kestrelon::integration
