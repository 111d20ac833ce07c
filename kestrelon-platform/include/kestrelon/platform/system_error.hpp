#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrelon/platform/error.hpp"

namespace kestrelon::platform {

// The kind an errno value stands for: a missing file or folder is NotFound, a refused one
// PermissionDenied, anything else Io.
ErrorKind error_kind_of(int code);

// The system's own words for an errno value with its number: "No such file or directory (os error 2)".
std::string system_error_text(int code);

// An errno value as an error: its kind and system_error_text.
Error system_error(int code);

// What a file operation on `path` answers: "Cannot <action> <path>: <the system's words>".
Error path_error(const std::filesystem::path& path, std::string_view action, int code);

}  // namespace kestrelon::platform
