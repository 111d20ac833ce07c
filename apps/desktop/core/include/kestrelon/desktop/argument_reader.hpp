#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrelon::desktop {

enum class ArgumentType { Text, Boolean, Number, TextList, AnyJson, TrayBadgeImage };
enum class Need { Required, Optional };  // Optional: a missing key and null both mean "not given"

struct ArgumentRule {
    std::string_view key;  // camelCase, compared byte for byte
    ArgumentType type;
    Need need;
};

// The declared arguments of each command, in reading order.
std::span<const ArgumentRule> command_arguments(std::string_view command);

// The names of the commands that declare arguments, in byte order.
std::vector<std::string_view> commands_with_arguments();

// One value per rule, in order; nothing for an optional argument not given.
using Arguments = std::vector<std::optional<nlohmann::json>>;

// Reads the arguments in order; the first failure is the reply, naming the key, the command and
// the reason:
//   invalid args `method` for command `engine_request`: command engine_request missing required key method
//   invalid args `method` for command `engine_request`: invalid type: integer `5`, expected a string
// A payload that is not an object holds no keys. Undeclared keys are ignored.
std::expected<Arguments, std::string> read_arguments(std::string_view command,
                                                     std::span<const ArgumentRule> rules,
                                                     const nlohmann::json& payload);

}  // namespace kestrelon::desktop
