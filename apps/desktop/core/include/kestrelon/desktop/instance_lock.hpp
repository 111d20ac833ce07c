#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kestrelon/platform/unique_fd.hpp"

namespace kestrelon::desktop {

// The single-instance lock: flock(LOCK_EX | LOCK_NB) on desktop.lock, held until the process ends
// (the kernel drops it however the process ends, so a file left by a killed run blocks nothing).
class InstanceLock {
public:
    InstanceLock(InstanceLock&&) = default;
    InstanceLock& operator=(InstanceLock&&) = default;

    const std::filesystem::path& path() const { return path_; }

private:
    friend struct InstanceLockAccess;
    InstanceLock(std::filesystem::path path, platform::UniqueFd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    platform::UniqueFd fd_;
};

enum class LockRefusal {
    HeldByAnotherInstance,  // end silently with 0 (after asking the first to show its panel)
    Failed,                 // log "Could not acquire the desktop instance lock" with `message`
};

struct LockFailure {
    LockRefusal refusal;
    std::string message;
};

// Creates the folder (0700) and the file when missing, never truncates it, and tries the lock
// without waiting.
std::expected<InstanceLock, LockFailure> acquire_instance_lock(const std::filesystem::path& lock_file);

}  // namespace kestrelon::desktop
