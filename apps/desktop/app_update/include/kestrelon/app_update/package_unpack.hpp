#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kestrelon::app_update {

// What a package may unpack to, counted over its files' contents: this many times the package's own
// size, and never more than kUnpackedByteLimit. A release package compresses about 3 to 1 (a debug
// build with its debug sections about 5.3 to 1); a crafted one that expands further is refused
// before it fills the disk.
inline constexpr std::uint64_t kUnpackedSizeFactor = 8;
inline constexpr std::uint64_t kUnpackedByteLimit = 1024ull * 1024 * 1024;

// The cap for a package of `package_bytes`.
std::uint64_t unpacked_byte_cap(std::uint64_t package_bytes);

// Unpacks a gzip-compressed tar release package into `destination` (an empty folder). Only folders
// and regular files are taken; a path that is absolute or has a ".." part, a link of either kind,
// a device or anything else refuses the whole package, and no entry may be written through a link.
// Unpacking stops with an error at unpacked_byte_cap of the package's size ("the package unpacks
// to more than N bytes ..."), also when an entry only announces such a size.
// On failure what was unpacked stays for the caller to remove with its staging folder.
std::expected<void, std::string> unpack_release_package(const std::filesystem::path& package,
                                                        const std::filesystem::path& destination);

}  // namespace kestrelon::app_update
