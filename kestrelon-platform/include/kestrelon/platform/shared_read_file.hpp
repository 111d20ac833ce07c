#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "kestrelon/platform/error.hpp"
#include "kestrelon/platform/unique_fd.hpp"

namespace kestrelon::platform {

// Which file a path led to: a file replaced under the same name (rotated, rewritten through a
// temporary file) has another device or inode even when its size did not change.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct FileState {
    FileIdentity identity;
    std::uint64_t size = 0;
};

// A file opened for reading only while another program may still be writing, renaming or
// deleting it (nothing is locked). Only regular files are opened: a named pipe or a device put
// where a log belongs would keep a read waiting or never end.
class SharedReadFile {
public:
    // Fails with InvalidInput when the path names anything but a regular file.
    static Result<SharedReadFile> open(const std::filesystem::path& path);

    // Identity and current size of the opened file.
    Result<FileState> state() const;

    // Identity and size as `open` found them, which spares asking again right after opening.
    const FileState& state_at_open() const { return state_at_open_; }

    // Reads from `offset` in pieces of at most `buffer.size()` bytes, handing each piece to
    // `consume`, until `limit` bytes were read or the end of the file. Returns the bytes read.
    // Memory use stays at the buffer however large the file is.
    Result<std::uint64_t> read_chunks(std::uint64_t offset, std::uint64_t limit, std::span<char> buffer,
                                      const std::function<void(std::string_view)>& consume) const;

    const std::filesystem::path& path() const { return path_; }

private:
    SharedReadFile(UniqueFd fd, std::filesystem::path path, FileState state)
        : fd_(std::move(fd)), path_(std::move(path)), state_at_open_(state) {}

    UniqueFd fd_;
    std::filesystem::path path_;
    FileState state_at_open_;
};

}  // namespace kestrelon::platform
