#include "json_fields.hpp"

#include "kestrelon/usage/json_pointer.hpp"
#include "kestrelon/usage/record_reader.hpp"

namespace kestrelon::claude_code::detail {

using nlohmann::json;

namespace {

// Each member is checked by the shared record reader's field check, so these texts are its texts.
template <typename T>
FieldResult<T> read_as(const json& value, usage::FieldType type) {
    if (auto error = usage::check_field_value(value, type))
        return std::unexpected(std::move(*error));
    return value.get<T>();
}

}  // namespace

const json* at_pointer(const json& root, std::string_view pointer) {
    return usage::at_pointer(root, pointer);
}

const json* member(const json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + usage::describe_json_value(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& value, std::string_view expected) {
    return "invalid value: " + usage::describe_json_value(value) + ", expected " + std::string(expected);
}

FieldResult<void> expect_object(const json& value, std::string_view record_name) {
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "struct " + std::string(record_name)));
    return {};
}

FieldResult<std::uint64_t> read_u64(const json& value) {
    return read_as<std::uint64_t>(value, usage::FieldType::U64);
}

FieldResult<std::uint32_t> read_u32(const json& value) {
    return read_as<std::uint32_t>(value, usage::FieldType::U32);
}

FieldResult<double> read_f64(const json& value) {
    return read_as<double>(value, usage::FieldType::F64);
}

FieldResult<bool> read_bool(const json& value) {
    return read_as<bool>(value, usage::FieldType::Boolean);
}

FieldResult<std::string> read_string(const json& value) {
    return read_as<std::string>(value, usage::FieldType::String);
}

}  // namespace kestrelon::claude_code::detail
