#include "kestrelon/platform/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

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

// The kernel stops following symbolic links after this many hops, and so do we, so a loop ends.
constexpr int kLinkHops = 40;

// A name already taken by another writer's temporary file is retried with fresh random bytes.
constexpr int kTemporaryNameAttempts = 16;

// The file a write to `path` lands in: the last symbolic link of a chain is followed to its target,
// relative targets counted from the link's own folder. The target need not exist yet.
Result<std::filesystem::path> final_link_target(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hop = 0; hop <= kLinkHops; ++hop) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0) {
            if (errno == ENOENT)
                return current;
            return std::unexpected(errno_error(path, "inspect", errno));
        }
        if (!S_ISLNK(status.st_mode))
            return current;
        std::error_code error;
        const auto target = std::filesystem::read_symlink(current, error);
        if (error)
            return std::unexpected(errno_error(path, "follow the link", error.value()));
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return std::unexpected(errno_error(path, "follow the link", ELOOP));
}

// A relative target in the current folder has an empty parent; the folder is "." then.
std::filesystem::path folder_of(const std::filesystem::path& target) {
    auto folder = target.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// A name no other writer will pick: a hidden name beside the target, made unique by random bytes.
std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        random ^= static_cast<std::uint64_t>(::getpid()) << 32 ^ reinterpret_cast<std::uintptr_t>(&random);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string suffix;
    for (int digit = 0; digit < 16; ++digit, random >>= 4)
        suffix.push_back(kDigits[random & 0xf]);
    return folder_of(target) / ("." + target.filename().string() + ".tmp-" + suffix);
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno_error(path, "write", errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return {};
}

// Writes, flushes and closes the temporary file. Its mode is set explicitly, so the umask plays
// no part in what the replaced file ends up with.
Result<void> fill_temporary(FileDescriptor& file, std::string_view bytes, mode_t mode,
                            const std::filesystem::path& path, FlushToDisk flush) {
    if (::fchmod(file.get(), mode) != 0)
        return std::unexpected(errno_error(path, "set the mode of", errno));
    if (auto written = write_all(file.get(), bytes, path); !written)
        return written;
    if (flush == FlushToDisk::Yes && ::fsync(file.get()) != 0)
        return std::unexpected(errno_error(path, "flush", errno));
    return {};
}

// Makes the rename itself durable across a crash. It comes after the rename, which readers already
// see, so a failure here cannot undo anything: reporting it would tell the caller that a change
// which happened did not. Flushing is therefore done as well as the folder allows (some file
// systems cannot flush a folder, and a folder may be writable without being readable).
void flush_folder(const std::filesystem::path& folder) {
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        (void)::fsync(directory.get());
}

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

namespace {

// Whether a replaced file keeps its permission bits or takes those a new file gets.
enum class ExistingMode { Keep, Replace };

Result<void> replace(const std::filesystem::path& path, std::string_view bytes,
                     std::filesystem::perms new_file_mode, ExistingMode existing_mode, FlushToDisk flush) {
    const auto target = final_link_target(path);
    if (!target)
        return std::unexpected(target.error());

    mode_t mode = static_cast<mode_t>(new_file_mode) & 07777;
    struct stat status {};
    if (::stat(target->c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode))
            return std::unexpected(
                Error{ErrorKind::InvalidInput, "Cannot replace " + path.string() + ": it is a folder"});
        if (!S_ISREG(status.st_mode))
            return std::unexpected(Error{ErrorKind::InvalidInput,
                                         "Cannot replace " + path.string() + ": it is not a regular file"});
        if (existing_mode == ExistingMode::Keep)
            mode = status.st_mode & 07777;
    } else if (errno != ENOENT) {
        return std::unexpected(errno_error(path, "inspect", errno));
    }

    // Claude Code and other programs rewrite some of the files we rewrite, at any moment; a second
    // writer of ours may run as well. Each writer therefore takes a name of its own (O_EXCL), and
    // the last rename wins whole.
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
        temporary = temporary_sibling(*target);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return std::unexpected(errno_error(path, "create a temporary file beside", errno));
    }
    if (fd < 0)
        return std::unexpected(errno_error(path, "create a temporary file beside", EEXIST));

    Result<void> outcome;
    {
        FileDescriptor file(fd);
        outcome = fill_temporary(file, bytes, mode, path, flush);
    }
    if (outcome && ::rename(temporary.c_str(), target->c_str()) != 0)
        outcome = std::unexpected(errno_error(path, "replace", errno));
    if (!outcome) {
        ::unlink(temporary.c_str());
        return outcome;
    }
    if (flush == FlushToDisk::Yes)
        flush_folder(folder_of(*target));
    return {};
}

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                     std::filesystem::perms new_file_mode, FlushToDisk flush) {
    return replace(path, bytes, new_file_mode, ExistingMode::Keep, flush);
}

Result<void> replace_private_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                             FlushToDisk flush) {
    return replace(path, bytes, std::filesystem::perms(0600), ExistingMode::Replace, flush);
}

}  // namespace kestrelon::platform
