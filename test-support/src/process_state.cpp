#include "kestrelon/test_support/process_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace kestrelon::test_support {

namespace {

// The one-letter state in /proc/<pid>/stat, or nothing when there is no such process. The state
// follows the last ')': the command name before it may hold any character, ')' included.
std::optional<char> process_state_letter(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return std::nullopt;
    return line[close + 2];
}

// 0 and negative numbers name process groups to `kill`, never one process.
bool names_one_process(pid_t pid) {
    if (pid > 0)
        return true;
    ADD_FAILURE() << pid << " is not a process id";
    return false;
}

}  // namespace

bool process_gone(pid_t pid) {
    if (!names_one_process(pid))
        return false;
    if (process_reaped(pid))
        return true;
    const auto state = process_state_letter(pid);
    // Without a state it went between the two looks; 'Z' is a zombie and 'X' one being reaped.
    return !state || *state == 'Z' || *state == 'X';
}

bool process_reaped(pid_t pid) {
    if (!names_one_process(pid))
        return false;
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (process_gone(pid))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kestrelon::test_support
