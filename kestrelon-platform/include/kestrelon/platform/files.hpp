#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrelon/platform/error.hpp"

namespace kestrelon::platform {

// Reads a whole file, refusing files larger than `max_bytes` so that a damaged or hostile file
// cannot make us allocate without limit. Other programs may be writing the file meanwhile; we read
// what is there and never lock it.
Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// Whether a replacement waits until the new content is on disk.
enum class FlushToDisk { No, Yes };

// Replaces the file's content as one step: the bytes go to a temporary file in the same folder,
// which is flushed to disk and renamed over the target, so a reader (or a crash) never sees half a
// file. An existing file keeps its permission bits; a symbolic link stays a link and its target is
// replaced (a dangling link gets its target created). A new file gets `new_file_mode`, whatever the
// umask. On failure the target is as it was and no temporary file is left; a folder or anything
// else that is not a regular file is refused (kind InvalidInput).
// Without the flush (FlushToDisk::No) readers still never see half a file, but a crash soon after
// may leave the old content or an empty file: that is for files rebuilt all the time whose loss
// costs nothing, where waiting for the disk costs more than the file is worth.
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                     std::filesystem::perms new_file_mode = std::filesystem::perms(0644),
                                     FlushToDisk flush = FlushToDisk::Yes);

// The same for a file only its owner may read, such as one naming the user's account: the file is
// 0600 after the replacement whatever mode it had, and so is the temporary file from the start, so
// the bytes are never readable by others, not even for a moment.
Result<void> replace_private_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                             FlushToDisk flush = FlushToDisk::Yes);

}  // namespace kestrelon::platform
