#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrelon/platform/error.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/platform/system_error.hpp"

// What the ways of starting a child on Linux (the runner, the pseudo terminal) share.
namespace kestrelon::platform::detail {

// A write to a pipe or terminal whose reader is gone must fail with EPIPE rather than kill us.
void ignore_sigpipe_once();

// Owners of the posix_spawn argument objects; a failed initialisation is kept for the caller to
// report.
class FileActions {
public:
    FileActions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() {
        if (error_ == 0)
            ::posix_spawn_file_actions_destroy(&actions_);
    }
    int init_error() const { return error_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    int error_ = 0;
};

class SpawnAttributes {
public:
    SpawnAttributes() { error_ = ::posix_spawnattr_init(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() {
        if (error_ == 0)
            ::posix_spawnattr_destroy(&attributes_);
    }
    int init_error() const { return error_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    int error_ = 0;
};

// How a child is set apart from us: the runner's children lead a process group of their own, so
// that a deadline ends what they started too; a terminal's child leads a session of its own, so
// that the terminal becomes its controlling terminal.
enum class ChildGrouping { NewProcessGroup, NewSession };

// Starts `program` with `arguments` once the caller's file actions have set up the standard
// streams. What every child of ours gets is added here: every other descriptor closed, the working
// folder, its own group or session, SIGPIPE at its default and an empty signal mask. `environment`
// replaces ours when given. Answers the child's process id.
Result<pid_t> spawn_program(FileActions& actions, ChildGrouping grouping,
                            const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>* environment,
                            const std::optional<std::filesystem::path>& working_directory);

// Watches a child that was started elsewhere as the leader of its own process group, with the
// runner's waiting and killing; it has no piped streams.
std::unique_ptr<ChildProcess> adopt_child(pid_t pid);

}  // namespace kestrelon::platform::detail
