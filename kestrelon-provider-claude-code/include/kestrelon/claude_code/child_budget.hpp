#pragma once

#include <chrono>

#include "kestrelon/platform/clock.hpp"

namespace kestrelon::claude_code {

// How long a chain of children may take together, and a descriptor that ends them early (the
// status-line hook's termination signals). Each child still has its own deadline; the budget only
// shortens it. A default budget adds no bound at all.
class ChildBudget {
public:
    ChildBudget() = default;
    ChildBudget(const platform::Clock& clock, std::chrono::steady_clock::time_point end, int stop_fd = -1)
        : clock_(&clock), end_(end), stop_fd_(stop_fd) {}

    // The shorter of `own` and the time left; zero when nothing is left.
    std::chrono::milliseconds limit(std::chrono::milliseconds own) const;

    // No time left, or the caller was asked to stop.
    bool exhausted() const;

    // The descriptor that asks a running child to stop, -1 for none.
    int stop_fd() const { return stop_fd_; }

    // Whether the stop descriptor has become readable.
    bool stop_requested() const;

    // A budget that ends no later than this one and no later than `own` from now.
    ChildBudget narrowed(std::chrono::milliseconds own) const;

private:
    const platform::Clock* clock_ = nullptr;
    std::chrono::steady_clock::time_point end_{};
    int stop_fd_ = -1;
};

}  // namespace kestrelon::claude_code
