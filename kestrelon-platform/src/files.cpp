#include "kestrelon/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kestrelon::platform {

namespace {

Error errno_error(const std::filesystem::path& path, const char* action, int code) {
    ErrorKind kind = ErrorKind::Io;
    if (code == ENOENT || code == ENOTDIR)
        kind = ErrorKind::NotFound;
    else if (code == EACCES || code == EPERM)
        kind = ErrorKind::PermissionDenied;
    return Error{kind, std::string("Cannot ") + action + " " + path.string() + ": " + std::strerror(code)};
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
    // Opening a named pipe waits for a writer, possibly for ever; O_NONBLOCK lets the open return
    // so that the type check below can refuse it. The flag changes nothing for regular files.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0)
        return std::unexpected(errno_error(path, "open", errno));

    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return std::unexpected(errno_error(path, "inspect", errno));
    if (S_ISDIR(status.st_mode))
        return std::unexpected(
            Error{ErrorKind::InvalidInput, "Cannot read " + path.string() + ": it is a folder"});
    // A pipe, socket or device put where a file belongs could keep a read waiting without end.
    if (!S_ISREG(status.st_mode))
        return std::unexpected(
            Error{ErrorKind::InvalidInput, "Cannot read " + path.string() + ": it is not a regular file"});

    std::string contents;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno_error(path, "read", errno));
        }
        if (count == 0)
            break;
        // The file may grow while we read it, so the limit is checked on what was read, not on
        // the size the file had when it was opened.
        if (contents.size() + static_cast<std::size_t>(count) > max_bytes)
            return std::unexpected(Error{
                ErrorKind::TooLarge,
                "Cannot read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes"});
        contents.append(buffer, static_cast<std::size_t>(count));
    }
    return contents;
}

}  // namespace kestrelon::platform
