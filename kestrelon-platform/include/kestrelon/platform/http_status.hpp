#pragma once

#include <string_view>

namespace kestrelon::platform {

// The registered reason phrase of a standard HTTP status code ("Internal Server Error" for 500), or
// "<unknown status code>" for a code without one.
std::string_view http_reason_phrase(long status);

}  // namespace kestrelon::platform
