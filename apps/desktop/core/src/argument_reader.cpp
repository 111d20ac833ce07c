#include "kestrelon/desktop/argument_reader.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "kestrelon/usage/param_reader.hpp"

namespace kestrelon::desktop {

namespace {

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + usage::describe_json_value(value) + ", expected " + std::string(expected);
}

std::optional<std::string> check_unsigned(const nlohmann::json& value, std::uint64_t maximum,
                                          std::string_view expected) {
    if (!value.is_number_integer())
        return invalid_type(value, expected);
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
        return "invalid value: " + usage::describe_json_value(value) + ", expected " + std::string(expected);
    if (value.get<std::uint64_t>() > maximum)
        return "invalid value: " + usage::describe_json_value(value) + ", expected " + std::string(expected);
    return std::nullopt;
}

std::optional<std::string> check_badge(const nlohmann::json& value) {
    constexpr std::string_view kRecord = "struct TrayBadgeImage";
    const nlohmann::json* rgba = nullptr;
    const nlohmann::json* width = nullptr;
    const nlohmann::json* height = nullptr;
    if (value.is_array()) {
        if (value.size() != 3)
            return "invalid length " + std::to_string(value.size()) + ", expected " + std::string(kRecord) +
                   " with 3 elements";
        rgba = &value[0];
        width = &value[1];
        height = &value[2];
    } else if (value.is_object()) {
        for (const char* key : {"rgba", "width", "height"}) {
            if (!value.contains(key))
                return "missing field `" + std::string(key) + "`";
        }
        rgba = &value["rgba"];
        width = &value["width"];
        height = &value["height"];
    } else {
        return invalid_type(value, kRecord);
    }
    if (!rgba->is_array())
        return invalid_type(*rgba, "a sequence");
    for (const nlohmann::json& byte : *rgba) {
        if (auto error = check_unsigned(byte, std::numeric_limits<std::uint8_t>::max(), "u8"))
            return error;
    }
    if (auto error = check_unsigned(*width, std::numeric_limits<std::uint32_t>::max(), "u32"))
        return error;
    return check_unsigned(*height, std::numeric_limits<std::uint32_t>::max(), "u32");
}

std::optional<std::string> check_type(const nlohmann::json& value, ArgumentType type) {
    switch (type) {
        case ArgumentType::Text:
            return value.is_string() ? std::nullopt : std::optional(invalid_type(value, "a string"));
        case ArgumentType::Boolean:
            return value.is_boolean() ? std::nullopt : std::optional(invalid_type(value, "a boolean"));
        case ArgumentType::Number:
            return value.is_number() ? std::nullopt : std::optional(invalid_type(value, "f64"));
        case ArgumentType::TextList:
            if (!value.is_array())
                return invalid_type(value, "a sequence");
            for (const nlohmann::json& item : value) {
                if (!item.is_string())
                    return invalid_type(item, "a string");
            }
            return std::nullopt;
        case ArgumentType::AnyJson:
            return std::nullopt;
        case ArgumentType::TrayBadgeImage:
            return check_badge(value);
    }
    return std::nullopt;
}

std::string argument_error(std::string_view command, std::string_view key, const std::string& reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + reason;
}

}  // namespace

const std::optional<nlohmann::json>& ArgumentRecord::value(std::string_view key) const {
    for (const Entry& entry : entries_) {
        if (entry.key == key)
            return entry.value;
    }
    throw std::out_of_range("no argument `" + std::string(key) + "` is declared");
}

const std::string& ArgumentRecord::text(std::string_view key) const {
    return value(key).value().get_ref<const std::string&>();
}

std::optional<std::string> ArgumentRecord::optional_text(std::string_view key) const {
    const auto& given = value(key);
    if (!given)
        return std::nullopt;
    return given->get<std::string>();
}

bool ArgumentRecord::boolean(std::string_view key) const {
    return value(key).value().get<bool>();
}

std::optional<bool> ArgumentRecord::optional_boolean(std::string_view key) const {
    const auto& given = value(key);
    if (!given)
        return std::nullopt;
    return given->get<bool>();
}

double ArgumentRecord::number(std::string_view key) const {
    return value(key).value().get<double>();
}

nlohmann::json ArgumentRecord::json_or_null(std::string_view key) const {
    const auto& given = value(key);
    return given ? *given : nlohmann::json(nullptr);
}

std::expected<ArgumentRecord, std::string> read_arguments(std::string_view command,
                                                          std::span<const ArgumentRule> rules,
                                                          const nlohmann::json& payload) {
    ArgumentRecord record;
    record.entries_.reserve(rules.size());
    for (const ArgumentRule& rule : rules) {
        const nlohmann::json* value = nullptr;
        if (payload.is_object()) {
            const auto found = payload.find(rule.key);
            if (found != payload.end())
                value = &*found;
        }
        const bool absent = value == nullptr || (value->is_null() && rule.need == Need::Optional);
        if (absent) {
            if (rule.need == Need::Required)
                return std::unexpected(argument_error(
                    command, rule.key,
                    "command " + std::string(command) + " missing required key " + std::string(rule.key)));
            record.entries_.push_back({rule.key, std::nullopt});
            continue;
        }
        if (auto error = check_type(*value, rule.type))
            return std::unexpected(argument_error(command, rule.key, *error));
        record.entries_.push_back({rule.key, *value});
    }
    return record;
}

}  // namespace kestrelon::desktop
