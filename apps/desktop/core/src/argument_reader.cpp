#include "kestrelon/desktop/argument_reader.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <map>

#include "kestrelon/usage/param_reader.hpp"

namespace kestrelon::desktop {

namespace {

using T = ArgumentType;
using enum Need;

// The declared arguments of every command that has any, in reading order.
const std::map<std::string_view, std::vector<ArgumentRule>>& argument_table() {
    static const std::map<std::string_view, std::vector<ArgumentRule>> table{
        {"engine_request", {{"method", T::Text, Required}, {"params", T::AnyJson, Optional}}},
        {"open_brand_link", {{"field", T::Text, Required}, {"locale", T::Text, Required}}},
        {"write_diagnostic_log",
         {{"level", T::Text, Required},
          {"category", T::Text, Required},
          {"message", T::Text, Required},
          {"fields", T::AnyJson, Optional}}},
        {"update_tray_indicator",
         {{"tooltip", T::Text, Required},
          {"badge", T::TrayBadgeImage, Optional},
          {"title", T::Text, Optional}}},
        {"app_update_check", {{"force", T::Boolean, Required}}},
        {"resize_tray_panel", {{"height", T::Number, Required}}},
        {"show_token_history", {{"providerId", T::Text, Optional}, {"instanceId", T::Text, Optional}}},
        {"set_settings_title", {{"title", T::Text, Required}}},
        {"hide_auxiliary_window", {{"label", T::Text, Required}}},
        {"set_launch_at_login", {{"enabled", T::Boolean, Required}}},
        {"read_configuration_file", {{"path", T::Text, Required}}},
        {"integration_save_configuration",
         {{"endpoint", T::Text, Required},
          {"xToken", T::Text, Required},
          {"userId", T::Text, Required},
          {"userName", T::Text, Required}}},
        {"integration_enroll", {{"config", T::AnyJson, Required}}},
        {"integration_set_basic_enabled", {{"enabled", T::Boolean, Required}}},
        {"integration_set_collection_provider_ids",
         {{"kind", T::Text, Required}, {"providerIds", T::TextList, Required}}},
        {"integration_migrate_collection_controls", {{"providerIds", T::TextList, Required}}},
        {"integration_enable_basic", {{"usage", T::AnyJson, Required}}},
        {"integration_set_enhanced_enabled",
         {{"enabled", T::Boolean, Required}, {"providerIds", T::TextList, Optional}}},
        {"integration_refresh_enhanced_version", {{"force", T::Boolean, Required}}},
        {"integration_report_basic", {{"usage", T::AnyJson, Required}}},
        {"integration_diagnostics", {{"kind", T::Text, Required}}},
        {"send_task_notification",
         {{"text", T::Text, Required}, {"signatureVerificationEnabled", T::Boolean, Optional}}},
        {"save_notification_channel",
         {{"webhookUrl", T::Text, Optional}, {"signingSecret", T::Text, Optional}}},
        {"clear_notification_channel",
         {{"webhookUrl", T::Boolean, Required}, {"signingSecret", T::Boolean, Required}}},
        {"test_notification_channel",
         {{"webhookUrl", T::Text, Optional},
          {"signingSecret", T::Text, Optional},
          {"signatureVerificationEnabled", T::Boolean, Required},
          {"text", T::Text, Required}}},
    };
    return table;
}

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

std::span<const ArgumentRule> command_arguments(std::string_view command) {
    const auto& table = argument_table();
    const auto found = table.find(command);
    if (found == table.end())
        return {};
    return found->second;
}

std::vector<std::string_view> commands_with_arguments() {
    std::vector<std::string_view> names;
    for (const auto& [name, rules] : argument_table())
        names.push_back(name);
    return names;
}

std::expected<Arguments, std::string> read_arguments(std::string_view command,
                                                     std::span<const ArgumentRule> rules,
                                                     const nlohmann::json& payload) {
    Arguments values;
    values.reserve(rules.size());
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
            values.emplace_back(std::nullopt);
            continue;
        }
        if (auto error = check_type(*value, rule.type))
            return std::unexpected(argument_error(command, rule.key, *error));
        values.emplace_back(*value);
    }
    return values;
}

}  // namespace kestrelon::desktop
