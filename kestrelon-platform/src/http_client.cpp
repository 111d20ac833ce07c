#include "kestrelon/platform/http_client.hpp"

#include <algorithm>
#include <cctype>

namespace kestrelon::platform {

namespace {

bool equal_ignoring_case(std::string_view left, std::string_view right) {
    return std::ranges::equal(
        left, right, [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_case(key, name))
            return value;
    }
    return std::nullopt;
}

}  // namespace kestrelon::platform
