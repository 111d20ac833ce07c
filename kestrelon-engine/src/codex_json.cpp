#include "codex_json.hpp"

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

}  // namespace kestrelon::engine::codex_json
