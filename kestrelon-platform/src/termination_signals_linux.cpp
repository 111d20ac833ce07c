/*
 * Turns SIGTERM, SIGINT and SIGHUP into a descriptor that can be polled. block() masks them for
 * the calling thread and opens the descriptor, received() looks at it, and the destructor drains
 * it before putting the earlier mask back. Threads started after block() inherit the mask while
 * those already running do not, so the call belongs before other threads start.
 */
#include "kestrelon/platform/system_error.hpp"
#include "kestrelon/platform/termination_signals.hpp"

#include <poll.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace kestrelon::platform {

namespace {

sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

Error signal_error(int error) {
    return Error{ErrorKind::Io, system_error_text(error)};
}

}  // namespace

Result<TerminationSignals> TerminationSignals::block() {
    const sigset_t set = termination_set();
    sigset_t previous;
    if (int error = ::pthread_sigmask(SIG_BLOCK, &set, &previous); error != 0)
        return std::unexpected(signal_error(error));
    UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd) {
        // Saved before the mask is restored, so the error reported is the one signalfd gave.
        const int error = errno;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return std::unexpected(signal_error(error));
    }
    return TerminationSignals(std::move(fd), previous);
}

// The source becomes inactive, so a single destructor restores the mask.
TerminationSignals::TerminationSignals(TerminationSignals&& other) noexcept
    : fd_(std::move(other.fd_)), previous_(other.previous_), active_(std::exchange(other.active_, false)) {}

TerminationSignals::~TerminationSignals() {
    if (!active_)
        return;
    // The signals that arrived were handled by whoever read the descriptor; unblocking them with
    // the default action still pending would end the process after the fact.
    signalfd_siginfo info;
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool TerminationSignals::received() const {
    pollfd entry{fd_.get(), POLLIN, 0};
    // The zero timeout returns at once, and nothing is read.
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

}  // namespace kestrelon::platform
