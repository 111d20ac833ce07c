#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestrelon::app_update {

// Unpacks a gzip-compressed tar release package into `destination` (an empty folder). Only folders
// and regular files are taken; a path that is absolute or has a ".." part, a link of either kind,
// a device or anything else refuses the whole package, and no entry may be written through a link.
// On failure what was unpacked stays for the caller to remove with its staging folder.
std::expected<void, std::string> unpack_release_package(const std::filesystem::path& package,
                                                        const std::filesystem::path& destination);

}  // namespace kestrelon::app_update
