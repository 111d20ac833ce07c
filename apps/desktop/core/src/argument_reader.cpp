#include "kestrelon/desktop/argument_reader.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "kestrelon/usage/record_reader.hpp"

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

}  // namespace

std::optional<std::string> check_tray_badge(const nlohmann::json& value) {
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

namespace {

std::string argument_error(std::string_view command, std::string_view key, std::string reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + reason;
}

std::string missing_argument(std::string_view command, std::string_view key) {
    return argument_error(command, key,
                          "command " + std::string(command) + " missing required key " + std::string(key));
}

// The pages' texts name the key and the command around the reader's own reason.
const usage::RecordWording& page_wording() {
    static const usage::RecordWording wording = [] {
        usage::RecordWording page = usage::kPlainWording;
        page.member = argument_error;
        page.missing = missing_argument;
        return page;
    }();
    return wording;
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
                                                          std::span<const usage::FieldRule> rules,
                                                          const nlohmann::json& payload) {
    const usage::RecordPolicy policy{command, usage::RecordShape::KeysOfObject, usage::CheckOrder::AsDeclared,
                                     &page_wording()};
    auto values = usage::read_record_values(payload, policy, rules);
    if (!values)
        return std::unexpected(values.error());
    ArgumentRecord record;
    record.entries_.reserve(rules.size());
    for (std::size_t index = 0; index < rules.size(); ++index)
        record.entries_.push_back({rules[index].key, std::move((*values)[index])});
    return record;
}

}  // namespace kestrelon::desktop
