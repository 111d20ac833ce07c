#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "kestrelon/platform/error.hpp"
#include "kestrelon/platform/unique_fd.hpp"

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

// A file as it was read for an edit: its bytes and what tells whether it is still that version, so
// that the edited bytes replace it only while no other writer has changed it. A missing file is a
// version too, with no bytes. The file stays open while the version lives, so its inode cannot be
// handed to another file meanwhile and mistaken for the one that was read.
class FileVersion {
public:
    bool exists() const { return exists_; }
    const std::string& bytes() const { return bytes_; }
    // Whether replace_file_version may replace it: refused (kind PermissionDenied) is a file
    // without any write bit, which the user made read-only, even for root; and a file, or a
    // folder, that the system does not let us write. Asked before an edit begins, so that nothing
    // is done for an edit that could not be ended.
    Result<void> writable() const;

private:
    friend Result<FileVersion> read_file_version(const std::filesystem::path&, std::size_t);
    friend Result<void> replace_file_version(const FileVersion&, std::string_view, std::filesystem::perms,
                                             FlushToDisk);
    FileVersion() = default;

    std::filesystem::path path_;    // as the caller named it, for messages
    std::filesystem::path target_;  // the file at the end of its chain of links
    bool exists_ = false;
    std::string bytes_;
    UniqueFd file_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    mode_t mode_ = 0;
    std::optional<Error> unwritable_;
};

// Reads `path` (links followed, as replace_file_atomically follows them) to be edited and written
// back with replace_file_version. Besides read_bounded's refusals, a link loop is refused.
Result<FileVersion> read_file_version(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the file that `version` was read from, as replace_file_atomically does, unless it is not
// writable() (that error then) or another writer changed or replaced it since: then nothing is written, no
// temporary file is left and the kind is Changed, so that the caller can read the file again and redo its
// edit on the new content. A missing file is created only while it is still missing.
//
// The check and the replacement cannot be one step on Linux. The new file is therefore made and
// flushed first, the file is compared then, and the two are swapped in one step (RENAME_EXCHANGE)
// right after; when what was swapped out turns out to be another writer's newer file after all,
// it is swapped back at once. Only two other writers landing within microseconds of each other
// can still be lost.
Result<void> replace_file_version(const FileVersion& version, std::string_view bytes,
                                  std::filesystem::perms new_file_mode = std::filesystem::perms(0644),
                                  FlushToDisk flush = FlushToDisk::Yes);
// The same for a file only its owner may read, such as one naming the user's account: the file is
// 0600 after the replacement whatever mode it had, and so is the temporary file from the start, so
// the bytes are never readable by others, not even for a moment.
Result<void> replace_private_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                             FlushToDisk flush = FlushToDisk::Yes);

// Creates `path` as a new file that only its owner may read (0600) and writes `bytes` to it. Nothing
// that is already there is used: an existing file, and a symbolic link even when it dangles, are
// refused with the system's EEXIST. A failed write removes the new file again.
Result<void> create_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestrelon::platform
