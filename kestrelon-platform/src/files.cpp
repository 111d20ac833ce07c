#include "kestrelon/platform/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include "kestrelon/platform/system_error.hpp"
#include "kestrelon/platform/unique_fd.hpp"
#include "kestrelon/platform/write_all.hpp"

namespace kestrelon::platform {

namespace {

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
            return std::unexpected(path_error(path, "inspect", errno));
        }
        if (!S_ISLNK(status.st_mode))
            return current;
        std::error_code error;
        const auto target = std::filesystem::read_symlink(current, error);
        if (error)
            return std::unexpected(path_error(path, "follow the link", error.value()));
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return std::unexpected(path_error(path, "follow the link", ELOOP));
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

// Writes, flushes and closes the temporary file. Its mode is set explicitly, so the umask plays
// no part in what the replaced file ends up with.
Result<void> fill_temporary(UniqueFd& file, std::string_view bytes, mode_t mode,
                            const std::filesystem::path& path, FlushToDisk flush) {
    if (::fchmod(file.get(), mode) != 0)
        return std::unexpected(path_error(path, "set the mode of", errno));
    if (auto written = write_all(file.get(), bytes); !written)
        return std::unexpected(path_error(path, "write", errno));
    if (flush == FlushToDisk::Yes && ::fsync(file.get()) != 0)
        return std::unexpected(path_error(path, "flush", errno));
    return {};
}

// Makes the rename itself durable across a crash. It comes after the rename, which readers already
// see, so a failure here cannot undo anything: reporting it would tell the caller that a change
// which happened did not. Flushing is therefore done as well as the folder allows (some file
// systems cannot flush a folder, and a folder may be writable without being readable).
void flush_folder(const std::filesystem::path& folder) {
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        (void)::fsync(directory.get());
}

// The temporary file of one replacement, beside its target: written, flushed and closed by
// `write`, removed when it goes away unless it was placed at the target. After a swap it holds
// what was swapped out, which goes with it.
class TemporaryFile {
public:
    static Result<TemporaryFile> write(const std::filesystem::path& target, std::string_view bytes,
                                       mode_t mode, const std::filesystem::path& path, FlushToDisk flush) {
        // Claude Code and other programs rewrite some of the files we rewrite, at any moment; a
        // second writer of ours may run as well. Each writer therefore takes a name of its own
        // (O_EXCL), and the last rename wins whole.
        TemporaryFile temporary;
        int fd = -1;
        for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
            temporary.path_ = temporary_sibling(target);
            fd = ::open(temporary.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno != EEXIST)
                return std::unexpected(path_error(path, "create a temporary file beside", errno));
        }
        if (fd < 0)
            return std::unexpected(path_error(path, "create a temporary file beside", EEXIST));
        temporary.owned_ = true;
        UniqueFd file(fd);
        if (auto filled = fill_temporary(file, bytes, mode, path, flush); !filled)
            return std::unexpected(filled.error());
        struct stat status {};
        if (::fstat(file.get(), &status) != 0)
            return std::unexpected(path_error(path, "inspect", errno));
        temporary.device_ = status.st_dev;
        temporary.inode_ = status.st_ino;
        return temporary;
    }

    TemporaryFile(TemporaryFile&& other) noexcept
        : path_(std::move(other.path_)),
          owned_(std::exchange(other.owned_, false)),
          device_(other.device_),
          inode_(other.inode_) {}
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (owned_)
            ::unlink(path_.c_str());
    }

    const std::filesystem::path& path() const { return path_; }
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }
    // The file is at its target now; there is nothing to remove.
    void placed() { owned_ = false; }

private:
    TemporaryFile() = default;
    std::filesystem::path path_;
    bool owned_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Whether the name (not followed if a link) stands for the given inode.
bool names_inode(const std::filesystem::path& name, dev_t device, ino_t inode) {
    struct stat status {};
    return ::lstat(name.c_str(), &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

// Whether the open file holds exactly `bytes` now.
bool holds_bytes(int fd, std::string_view bytes) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || static_cast<std::uint64_t>(status.st_size) != bytes.size())
        return false;
    char buffer[64 * 1024];
    std::size_t offset = 0;
    for (;;) {
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (count == 0)
            return offset == bytes.size();
        const auto size = static_cast<std::size_t>(count);
        if (offset + size > bytes.size() || bytes.compare(offset, size, std::string_view(buffer, size)) != 0)
            return false;
        offset += size;
    }
}

// No write bit at all is the user's way of saying the file is not to be changed; root, whom the
// system would let through, respects it as well. Renaming over a file needs only the folder's
// permission, so a file of another user in a shared folder would be replaced, and become ours,
// unless its own permission is asked.
Result<void> check_file_writable(const std::filesystem::path& target, mode_t mode,
                                 const std::filesystem::path& path) {
    if ((mode & 0222) == 0)
        return std::unexpected(
            Error{ErrorKind::PermissionDenied, "Cannot replace " + path.string() + ": it is read-only"});
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return std::unexpected(path_error(path, "write", errno));
    return {};
}

// The folder must take a new file: the temporary one and then the rename.
Result<void> check_folder_writable(const std::filesystem::path& folder, const std::filesystem::path& path) {
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || errno == ENOENT)
        return {};
    return std::unexpected(path_error(path, "write a file beside", errno));
}

// What an open file is, refused unless it is a regular file. A pipe, socket or device put where a
// file belongs could keep a read waiting without end.
Result<struct stat> regular_file_status(int fd, const std::filesystem::path& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::unexpected(path_error(path, "inspect", errno));
    if (S_ISDIR(status.st_mode))
        return std::unexpected(
            Error{ErrorKind::InvalidInput, "Cannot read " + path.string() + ": it is a folder"});
    if (!S_ISREG(status.st_mode))
        return std::unexpected(
            Error{ErrorKind::InvalidInput, "Cannot read " + path.string() + ": it is not a regular file"});
    return status;
}

// Reads an open file to its end, refusing more than `max_bytes`.
Result<std::string> read_all(int fd, std::size_t max_bytes, const std::filesystem::path& path) {
    std::string contents;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(path_error(path, "read", errno));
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

}  // namespace

Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
    // Opening a named pipe waits for a writer, possibly for ever; O_NONBLOCK lets the open return
    // so that the type check below can refuse it. The flag changes nothing for regular files.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0)
        return std::unexpected(path_error(path, "open", errno));

    auto status = regular_file_status(file.get(), path);
    if (!status)
        return std::unexpected(status.error());
    return read_all(file.get(), max_bytes, path);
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
        return std::unexpected(path_error(path, "inspect", errno));
    }

    auto temporary = TemporaryFile::write(*target, bytes, mode, path, flush);
    if (!temporary)
        return std::unexpected(temporary.error());
    if (::rename(temporary->path().c_str(), target->c_str()) != 0)
        return std::unexpected(path_error(path, "replace", errno));
    temporary->placed();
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

Result<FileVersion> read_file_version(const std::filesystem::path& path, std::size_t max_bytes) {
    auto target = final_link_target(path);
    if (!target)
        return std::unexpected(target.error());

    FileVersion version;
    version.path_ = path;
    version.target_ = *target;
    UniqueFd file(::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        if (errno != ENOENT)
            return std::unexpected(path_error(path, "open", errno));
        if (auto writable = check_folder_writable(folder_of(*target), path); !writable)
            version.unwritable_ = writable.error();
        return version;
    }
    auto opened = regular_file_status(file.get(), path);
    if (!opened)
        return std::unexpected(opened.error());
    const struct stat& status = *opened;
    if (auto writable = check_file_writable(*target, status.st_mode, path); !writable)
        version.unwritable_ = writable.error();
    else if (auto folder = check_folder_writable(folder_of(*target), path); !folder)
        version.unwritable_ = folder.error();

    auto bytes = read_all(file.get(), max_bytes, path);
    if (!bytes)
        return std::unexpected(bytes.error());
    version.exists_ = true;
    version.bytes_ = std::move(*bytes);
    version.file_ = std::move(file);
    version.device_ = status.st_dev;
    version.inode_ = status.st_ino;
    version.mode_ = status.st_mode & 07777;
    return version;
}

Result<void> FileVersion::writable() const {
    if (unwritable_)
        return std::unexpected(*unwritable_);
    return {};
}

Result<void> replace_file_version(const FileVersion& version, std::string_view bytes,
                                  std::filesystem::perms new_file_mode, FlushToDisk flush) {
    if (auto writable = version.writable(); !writable)
        return writable;
    const auto& path = version.path_;
    const auto& target = version.target_;
    const mode_t mode = version.exists_ ? version.mode_ : static_cast<mode_t>(new_file_mode) & 07777;
    // Everything slow (writing, flushing) comes before the comparison, so that little time is left
    // between it and the swap.
    auto temporary = TemporaryFile::write(target, bytes, mode, path, flush);
    if (!temporary)
        return std::unexpected(temporary.error());
    const auto changed = [&] {
        return Error{ErrorKind::Changed, "Cannot replace " + path.string() + ": another program changed it"};
    };

    if (!version.exists_) {
        // Creating the file can be made conditional in one step.
        if (::renameat2(AT_FDCWD, temporary->path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
            0) {
            temporary->placed();
        } else if (errno == EEXIST) {
            return std::unexpected(changed());
        } else if (errno != EINVAL && errno != ENOSYS) {
            return std::unexpected(path_error(path, "replace", errno));
        } else {
            // A file system without the flag: look, then rename.
            struct stat status {};
            if (::lstat(target.c_str(), &status) == 0 || errno != ENOENT)
                return std::unexpected(changed());
            if (::rename(temporary->path().c_str(), target.c_str()) != 0)
                return std::unexpected(path_error(path, "replace", errno));
            temporary->placed();
        }
    } else {
        // A writer that rewrites the file in place keeps its inode; its change shows in the bytes.
        if (!holds_bytes(version.file_.get(), version.bytes_))
            return std::unexpected(changed());
        // A writer that replaces the file gives the name another inode. Ours is held open, so an
        // equal number means the very file that was read.
        if (!names_inode(target, version.device_, version.inode_))
            return std::unexpected(changed());
        if (::renameat2(AT_FDCWD, temporary->path().c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) ==
            0) {
            // The temporary name now holds what was swapped out. Another writer's file that came in
            // between the look and the swap goes back at once, unless a newer one came after it.
            if (!names_inode(temporary->path(), version.device_, version.inode_)) {
                if (names_inode(target, temporary->device(), temporary->inode()))
                    (void)::renameat2(AT_FDCWD, temporary->path().c_str(), AT_FDCWD, target.c_str(),
                                      RENAME_EXCHANGE);
                return std::unexpected(changed());
            }
        } else if (errno == ENOENT) {
            // Another program removed it meanwhile.
            return std::unexpected(changed());
        } else if (errno != EINVAL && errno != ENOSYS) {
            return std::unexpected(path_error(path, "replace", errno));
        } else if (::rename(temporary->path().c_str(), target.c_str()) != 0) {
            // A file system without swaps gets a plain rename right after the look.
            return std::unexpected(path_error(path, "replace", errno));
        } else {
            temporary->placed();
        }
    }
    if (flush == FlushToDisk::Yes)
        flush_folder(folder_of(target));
    return {};
}

Result<void> create_private_file(const std::filesystem::path& path, std::string_view bytes) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
        return std::unexpected(path_error(path, "create", errno));
    if (!write_all(file.get(), bytes)) {
        const int code = errno;
        file.reset();
        ::unlink(path.c_str());
        return std::unexpected(path_error(path, "write", code));
    }
    if (::close(file.release()) != 0) {
        const int code = errno;
        ::unlink(path.c_str());
        return std::unexpected(path_error(path, "write", code));
    }
    return {};
}

}  // namespace kestrelon::platform
