#pragma once

#include <signal.h>

#include "kestrelon/platform/error.hpp"
#include "kestrelon/platform/unique_fd.hpp"

namespace kestrelon::platform {

// Holds SIGTERM, SIGINT and SIGHUP back from the calling thread and turns them into a descriptor
// that becomes readable when one arrives, so that a short-lived, single-threaded program can pass
// the request on to its children and finish its files before it ends. Children started through
// the runner get an empty signal mask, so they still see these signals as usual. Going out of scope
// drops the signals that arrived meanwhile and restores the previous mask.
class TerminationSignals {
public:
    static Result<TerminationSignals> block();

    TerminationSignals(TerminationSignals&& other) noexcept;
    TerminationSignals& operator=(TerminationSignals&&) = delete;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;
    ~TerminationSignals();

    // Readable once a termination signal has arrived; stays readable.
    int fd() const { return fd_.get(); }

    // Whether a termination signal has arrived, without waiting.
    bool received() const;

private:
    TerminationSignals(UniqueFd fd, sigset_t previous) : fd_(std::move(fd)), previous_(previous) {}

    UniqueFd fd_;
    sigset_t previous_{};
    bool active_ = true;
};

}  // namespace kestrelon::platform
