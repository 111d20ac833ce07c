#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrelon::platform {

// Splits a Linux PATH value at every ":"; empty entries stay in the list.
std::vector<std::string> split_path_list(std::string_view value);

// Splits a Windows PATH value at every ";" outside double quotes and removes the quotes; empty
// entries stay in the list.
std::vector<std::string> split_windows_path_list(std::string_view value);

}  // namespace kestrelon::platform
