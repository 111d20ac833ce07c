#include "codex_json.hpp"

#include <array>

namespace kestrelon::engine::codex_json {

using nlohmann::json;

const json* member(const json& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> as_count(const json* value) {
    if (value == nullptr)
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        auto number = value->get<std::int64_t>();
        if (number >= 0)
            return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::string> as_text(const json* value) {
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> as_bool(const json* value) {
    if (value == nullptr || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

namespace {

constexpr std::array<char32_t, 25> kWhiteSpace{
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_white_space(char32_t code_point) {
    for (auto space : kWhiteSpace)
        if (space == code_point)
            return true;
    return false;
}

// Decodes the code point that starts at `at`; its length in bytes goes to `length`. Nothing for a
// malformed sequence.
std::optional<char32_t> decode_at(std::string_view text, std::size_t at, std::size_t& length) {
    auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (extra == 0 || at + extra >= text.size())
        return std::nullopt;
    char32_t code_point = lead & (0x3F >> extra);
    for (std::size_t i = 1; i <= extra; ++i) {
        auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return std::nullopt;
        code_point = (code_point << 6) | (next & 0x3F);
    }
    length = extra + 1;
    return code_point;
}

// The start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
        --start;
    return start;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        auto code_point = decode_at(text, begin, length);
        if (!code_point || !is_white_space(*code_point))
            break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = previous_start(text, end);
        if (start < begin)
            break;
        std::size_t length = 0;
        auto code_point = decode_at(text, start, length);
        if (!code_point || start + length != end || !is_white_space(*code_point))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool ascii_iequals(std::string_view left, std::string_view right) {
    if (left.size() != right.size())
        return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(left[i]) != lower(right[i]))
            return false;
    }
    return true;
}

}  // namespace kestrelon::engine::codex_json
