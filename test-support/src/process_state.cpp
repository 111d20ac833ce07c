#include "kestrelon/test_support/process_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace kestrelon::test_support {

namespace {

// The one-letter state in /proc/<pid>/stat, or nothing when there is no such process. The state
// follows the last ')': the command name before it may hold any character, ')' included.
// The fields of /proc/<pid>/stat after the command name, which may hold any character, ')' included;
// nothing when there is no such process.
std::optional<std::string> stat_fields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return std::nullopt;
    return line.substr(close + 2);
}

std::optional<char> process_state_letter(pid_t pid) {
    const auto fields = stat_fields(pid);
    if (!fields)
        return std::nullopt;
    return fields->front();
}

// Whether a live (not zombie) process of the group `pgid` is still there: the group is the third
// field after the command name ("state ppid pgrp ...").
bool group_has_live_member(pid_t pgid) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto fields = stat_fields(static_cast<pid_t>(std::stol(name)));
        if (!fields || fields->front() == 'Z' || fields->front() == 'X')
            continue;
        std::istringstream words(*fields);
        std::string state;
        pid_t parent = 0;
        pid_t group = 0;
        if (words >> state >> parent >> group && group == pgid)
            return true;
    }
    return false;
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

bool wait_until_group_gone(pid_t pgid, std::chrono::milliseconds limit) {
    if (!names_one_process(pgid))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!group_has_live_member(pgid))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kestrelon::test_support
