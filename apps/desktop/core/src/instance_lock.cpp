#include "kestrelon/desktop/instance_lock.hpp"
#include "kestrelon/platform/system_error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace kestrelon::desktop {

struct InstanceLockAccess {
    static InstanceLock make(std::filesystem::path path, platform::UniqueFd fd) {
        return InstanceLock(std::move(path), std::move(fd));
    }
};

namespace {}  // namespace

std::expected<InstanceLock, LockFailure> acquire_instance_lock(const std::filesystem::path& lock_file) {
    const auto folder = lock_file.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        const bool created = std::filesystem::create_directories(folder, error);
        if (error)
            return std::unexpected(LockFailure{LockRefusal::Failed, error.message()});
        // The folder also holds the socket a second start talks to; only we may reach it.
        if (created)
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    }
    // Never truncated: the content is never read or written, only the lock on it counts.
    platform::UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return std::unexpected(LockFailure{LockRefusal::Failed, platform::system_error_text(errno)});
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return InstanceLockAccess::make(lock_file, std::move(fd));
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return std::unexpected(
                LockFailure{LockRefusal::HeldByAnotherInstance, platform::system_error_text(errno)});
        return std::unexpected(LockFailure{LockRefusal::Failed, platform::system_error_text(errno)});
    }
}

}  // namespace kestrelon::desktop
