#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/files.hpp"
#include "kestrelon/usage/provider_error.hpp"

namespace kestrelon::claude_code {

// Size limits of the files we read.
inline constexpr std::size_t kLargeJsonFileLimit = 4'194'304;  // settings.json, the backup
inline constexpr std::size_t kSmallJsonFileLimit = 524'288;    // our caches and preferences

// Reads a whole JSON file of at most `max_bytes`. Failures: Operation with the system's text when
// the file cannot be looked at or read; InvalidData "<path> is too large" for a larger file, and
// the JSON reader's message for a text that is not JSON.
usage::ProviderResult<nlohmann::json> read_json_file(const std::filesystem::path& path,
                                                     std::size_t max_bytes);

// The same, keeping the members in the order the file has them, for files that belong to another
// program and are written back.
usage::ProviderResult<nlohmann::ordered_json> read_ordered_json_file(const std::filesystem::path& path,
                                                                     std::size_t max_bytes);

// The bytes of a JSON file, with the errors read_json_file gives for its size and for access, for a
// reader that needs the text as written besides the value.
usage::ProviderResult<std::string> read_json_file_text(const std::filesystem::path& path,
                                                       std::size_t max_bytes);

// Writes the value pretty-printed with two-space indentation and no final newline, creating the
// folders on the way. Claude Code and other sessions read these files at any moment, so the file
// is replaced as one step; an existing file keeps its mode and a link stays a link.
usage::ProviderResult<void> write_json_file(const std::filesystem::path& path, const nlohmann::json& value,
                                            platform::FlushToDisk flush = platform::FlushToDisk::Yes);
usage::ProviderResult<void> write_json_file(const std::filesystem::path& path,
                                            const nlohmann::ordered_json& value,
                                            platform::FlushToDisk flush = platform::FlushToDisk::Yes);

// The same for our own files that name the user's Claude account (its e-mail address and
// organisation): the file is 0600 after every write, whatever mode an earlier one had, so nobody
// else on the machine reads who is signed in.
usage::ProviderResult<void> write_private_json_file(const std::filesystem::path& path,
                                                    const nlohmann::json& value,
                                                    platform::FlushToDisk flush = platform::FlushToDisk::Yes);

// Whether the path names an existing file that is not a folder (links followed).
bool names_file(const std::filesystem::path& path);

}  // namespace kestrelon::claude_code
