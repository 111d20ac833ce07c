#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "kestrelon/platform/error.hpp"

namespace kestrelon::platform {

// Reads a whole file, refusing files larger than `max_bytes` so that a damaged or hostile file
// cannot make us allocate without limit. Other programs may be writing the file meanwhile; we read
// what is there and never lock it.
Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace kestrelon::platform
