#include "kestrelon/usage/json_pointer.hpp"

#include <charconv>
#include <limits>

#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::usage {

using nlohmann::json;

namespace {

// "~1" stands for "/" and "~0" for "~" inside a pointer's tokens.
std::string unescape_token(std::string_view token) {
    std::string out;
    for (std::size_t index = 0; index < token.size(); ++index) {
        if (token[index] == '~' && index + 1 < token.size() &&
            (token[index + 1] == '0' || token[index + 1] == '1')) {
            out += token[index + 1] == '0' ? '~' : '/';
            ++index;
            continue;
        }
        out += token[index];
    }
    return out;
}

const json* step(const json& value, const std::string& token) {
    if (value.is_object()) {
        auto found = value.find(token);
        return found == value.end() ? nullptr : &*found;
    }
    if (value.is_array()) {
        if (token.empty() || (token.size() > 1 && token.front() == '0'))
            return nullptr;
        std::size_t index = 0;
        auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), index);
        if (error != std::errc() || end != token.data() + token.size() || index >= value.size())
            return nullptr;
        return &value[index];
    }
    return nullptr;
}

}  // namespace

const json* at_pointer(const json& root, std::string_view pointer) {
    if (pointer.empty())
        return &root;
    if (pointer.front() != '/')
        return nullptr;
    const json* current = &root;
    pointer.remove_prefix(1);
    for (;;) {
        const auto slash = pointer.find('/');
        current = step(*current, unescape_token(pointer.substr(0, slash)));
        if (current == nullptr || slash == std::string_view::npos)
            return current;
        pointer.remove_prefix(slash + 1);
    }
}

std::optional<std::string> first_string_at(const json& value, std::span<const std::string_view> pointers) {
    for (auto pointer_text : pointers) {
        const auto* found = at_pointer(value, pointer_text);
        if (found == nullptr || !found->is_string())
            continue;
        auto trimmed = platform::utf8::trim_white_space(found->get_ref<const std::string&>());
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return std::nullopt;
}

std::optional<std::int64_t> json_int64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace kestrelon::usage
