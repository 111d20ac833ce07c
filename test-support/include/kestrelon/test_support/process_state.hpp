#pragma once

#include <sys/types.h>

#include <chrono>

namespace kestrelon::test_support {

// Whether no process runs under `pid` any more: there is none, or only a zombie is left for its
// parent to reap. A killed grandchild stays a zombie until its new parent gets to it, and `kill(pid,
// 0)` still finds it, so it is the process's state that tells.
bool process_gone(pid_t pid);

// Whether nothing at all is left under `pid`, not even a zombie: a child of ours that was reaped.
bool process_reaped(pid_t pid);

// Waits until `process_gone(pid)`, at most `limit`; whether it went. The bound is generous: on a
// loaded machine a shell may take seconds to pass a signal on, and a passing run returns at once.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether no live process is left in the process group `pgid` (zombies count as gone), waiting at
// most `limit` for the last ones to go.
bool wait_until_group_gone(pid_t pgid, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace kestrelon::test_support
