#include "kestrelon/codex_app_server/token_claims.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::codex {
namespace {

// Strict unpadded base64url (RFC 4648 section 5): padding, characters of the other alphabet and
// leftover bits that are not zero are all refused, so one token has exactly one reading.
std::optional<std::string> decode_base64url(std::string_view text) {
    const auto value_of = [](char symbol) -> int {
        if (symbol >= 'A' && symbol <= 'Z')
            return symbol - 'A';
        if (symbol >= 'a' && symbol <= 'z')
            return symbol - 'a' + 26;
        if (symbol >= '0' && symbol <= '9')
            return symbol - '0' + 52;
        if (symbol == '-')
            return 62;
        if (symbol == '_')
            return 63;
        return -1;
    };
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (char symbol : text) {
        const int value = value_of(symbol);
        if (value < 0)
            return std::nullopt;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
        }
    }
    if ((accumulator & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<nlohmann::json> decode_token_claims(std::string_view token) {
    const std::size_t first_dot = token.find('.');
    if (first_dot == std::string_view::npos)
        return std::nullopt;
    std::string_view payload = token.substr(first_dot + 1);
    payload = payload.substr(0, payload.find('.'));
    const auto bytes = decode_base64url(payload);
    if (!bytes)
        return std::nullopt;
    auto claims = usage::parse_outside_json(*bytes);
    if (!claims)
        return std::nullopt;
    return std::move(*claims);
}

}  // namespace kestrelon::codex
