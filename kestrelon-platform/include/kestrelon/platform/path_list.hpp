#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelon::platform {

// Splits a Linux PATH value at every ":"; empty entries stay in the list.
std::vector<std::string> split_path_list(std::string_view value);

// Splits a Windows PATH value at every ";" outside double quotes and removes the quotes; empty
// entries stay in the list.
std::vector<std::string> split_windows_path_list(std::string_view value);

// Joins entries into a Windows PATH value with ";" between them; an entry that holds ";" is written
// inside double quotes, as split_windows_path_list reads it back. An entry holding a double quote
// cannot be written: the error says that a path segment contains one.
std::expected<std::string, std::string> join_windows_path_list(const std::vector<std::string>& entries);

}  // namespace kestrelon::platform
