/*
 * Writes all bytes to a descriptor, carrying on after partial writes and interruptions and polling
 * for room when a write would block. The deadline is looked at only then, so an expired one does
 * not stop bytes the descriptor still accepts. After a failure, some bytes may already be written.
 */
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "kestrelon/platform/system_error.hpp"
#include "kestrelon/platform/write_all.hpp"

namespace kestrelon::platform {

namespace {

// The error of a failed write, with errno left as the write set it.
Error write_failure(int code) {
    Error error = system_error(code);
    errno = code;
    return error;
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            return std::unexpected(write_failure(EIO));
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(write_failure(errno));

        // Without a deadline, poll waits indefinitely.
        int timeout_ms = -1;
        if (deadline) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= *deadline) {
                errno = ETIMEDOUT;
                return std::unexpected(Error{ErrorKind::TimedOut, "timed out while writing"});
            }
            // Rounding up keeps a remainder of 0.4 ms from becoming a zero timeout, which would
            // spin.
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
            // The cap keeps the count within int; a longer wait simply takes more rounds.
            timeout_ms = static_cast<int>(std::min<std::int64_t>(remaining.count(), 60'000));
        }
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, timeout_ms) < 0 && errno != EINTR)
            return std::unexpected(write_failure(errno));
    }
    return {};
}

}  // namespace kestrelon::platform
