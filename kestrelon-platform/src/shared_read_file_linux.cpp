#include "kestrelon/platform/shared_read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <limits>

#include "kestrelon/platform/system_error.hpp"

namespace kestrelon::platform {

namespace {

FileState state_of(const struct stat& status) {
    return FileState{
        FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)},
        static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0))};
}

}  // namespace

Result<SharedReadFile> SharedReadFile::open(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer, so the type check below
    // can refuse it; for regular files the flag changes nothing.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return std::unexpected(path_error(path, "open", errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return std::unexpected(path_error(path, "inspect", errno));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(
            Error{ErrorKind::InvalidInput, "Cannot read " + path.string() + ": it is not a regular file"});
    return SharedReadFile(std::move(fd), path, state_of(status));
}

Result<FileState> SharedReadFile::state() const {
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0)
        return std::unexpected(path_error(path_, "inspect", errno));
    return state_of(status);
}

Result<std::uint64_t> SharedReadFile::read_chunks(
    std::uint64_t offset, std::uint64_t limit, std::span<char> buffer,
    const std::function<void(std::string_view)>& consume) const {
    if (buffer.empty())
        return std::unexpected(
            Error{ErrorKind::InvalidInput, "Cannot read " + path_.string() + ": no buffer"});
    constexpr auto kLargestOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    std::uint64_t total = 0;
    while (total < limit) {
        const std::uint64_t position = offset + total;
        if (position < offset || position > kLargestOffset)
            break;
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
        const ssize_t count = ::pread(fd_.get(), buffer.data(), wanted, static_cast<off_t>(position));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(path_error(path_, "read", errno));
        }
        if (count == 0)
            break;
        total += static_cast<std::uint64_t>(count);
        consume(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        // A regular file gives less than asked only at its end; asking again would cost a call
        // that reads nothing. Bytes appended meanwhile are read next time.
        if (static_cast<std::size_t>(count) < wanted)
            break;
    }
    return total;
}

}  // namespace kestrelon::platform
