#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/usage/record_reader.hpp"

namespace kestrelon::desktop {

// A command's arguments are a field table of the shared record reader: keys in camelCase, compared
// byte for byte; an argument that may be left out is Nullable (a missing key and null both mean
// "not given"); the types a page sends are String, Boolean, F64, StringList, Any, and the tray
// badge as a Custom field checked by check_tray_badge.
using ArgumentRule = usage::FieldRule;

// The badge of `update_tray_indicator`, {rgba, width, height} or [rgba, width, height]: the reason
// it does not fit, or nothing.
std::optional<std::string> check_tray_badge(const nlohmann::json& value);

// The arguments of one call once they have been read: each declared key with its value, or nothing
// for an optional argument not given. Bodies look their arguments up by key, so the order of a
// command's rules only decides which failure a page sees first. Asking for a key the command does
// not declare, or for a value as the wrong type, is a fault of the body and throws.
class ArgumentRecord {
public:
    ArgumentRecord() = default;

    std::size_t size() const { return entries_.size(); }
    // std::out_of_range for a key the command does not declare.
    const std::optional<nlohmann::json>& value(std::string_view key) const;

    const std::string& text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optional_boolean(std::string_view key) const;
    double number(std::string_view key) const;
    // The value as given, or JSON null for an optional argument not given.
    nlohmann::json json_or_null(std::string_view key) const;

private:
    friend std::expected<ArgumentRecord, std::string> read_arguments(std::string_view,
                                                                     std::span<const usage::FieldRule>,
                                                                     const nlohmann::json&);
    struct Entry {
        std::string_view key;
        std::optional<nlohmann::json> value;
    };
    std::vector<Entry> entries_;
};

// Reads the arguments with the shared record reader, in the rules' order; the first failure is the reply, naming the key, the
// command and the reason:
//   invalid args `method` for command `engine_request`: command engine_request missing required key method
//   invalid args `method` for command `engine_request`: invalid type: integer `5`, expected a string
// A payload that is not an object holds no keys. Undeclared keys are ignored.
std::expected<ArgumentRecord, std::string> read_arguments(std::string_view command,
                                                          std::span<const usage::FieldRule> rules,
                                                          const nlohmann::json& payload);

}  // namespace kestrelon::desktop
