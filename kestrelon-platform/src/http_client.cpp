/*
 * Looks up a response header by scanning the list, ignoring case.
 */
#include "kestrelon/platform/http_client.hpp"

#include "kestrelon/platform/ascii.hpp"

namespace kestrelon::platform {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // When a name repeats, the first stored value wins.
        if (ascii::iequals(key, name))
            return value;
    }
    return std::nullopt;
}

}  // namespace kestrelon::platform
