#pragma once

#include <filesystem>

#include "kestrelon/platform/error.hpp"

namespace kestrelon::platform {

// The absolute path of the running program's own executable (from /proc/self/exe).
Result<std::filesystem::path> current_executable_path();

}  // namespace kestrelon::platform
