#include "kestrelon/claude_code/child_budget.hpp"

#include <poll.h>

#include <algorithm>

namespace kestrelon::claude_code {

using std::chrono::milliseconds;

milliseconds ChildBudget::limit(milliseconds own) const {
    if (stop_requested())
        return milliseconds::zero();
    if (clock_ == nullptr)
        return own;
    const auto now = clock_->monotonic_now();
    if (now >= end_)
        return milliseconds::zero();
    return std::min(own, std::chrono::duration_cast<milliseconds>(end_ - now));
}

bool ChildBudget::exhausted() const {
    return limit(milliseconds(1)) == milliseconds::zero();
}

bool ChildBudget::stop_requested() const {
    if (stop_fd_ < 0)
        return false;
    pollfd entry{stop_fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && entry.revents != 0;
}

ChildBudget ChildBudget::narrowed(milliseconds own) const {
    if (clock_ == nullptr)
        return *this;
    const auto now = clock_->monotonic_now();
    return ChildBudget(*clock_, std::min(end_, now + own), stop_fd_);
}

}  // namespace kestrelon::claude_code
