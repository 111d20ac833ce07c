/*
 * Lets code that launches processes be tested by what it asks for: the code under test calls
 * spawn, and the test reads the commands back through spawned(). A mutex guards the list, so the
 * spawns may come from another thread.
 */
#pragma once

#include <mutex>
#include <vector>

#include "kestrelon/platform/process.hpp"

namespace kestrelon::desktop::testing {

// A runner that starts nothing: it records what it was asked to start and hands back a child that
// has already ended with exit code 0, or the failure a test plants.
class RecordingRunner final : public platform::ProcessRunner {
public:
    // Stays in force for every later spawn until the test resets it.
    std::optional<platform::Error> spawn_failure;

    std::vector<platform::ProcessSpec> spawned() const {
        std::lock_guard guard(lock_);
        return spawned_;
    }

    platform::Result<std::unique_ptr<platform::ChildProcess>> spawn(
        const platform::ProcessSpec& command) override {
        std::lock_guard guard(lock_);
        // Recorded before the failure is looked at, so a start that fails is listed too.
        spawned_.push_back(command);
        if (spawn_failure)
            return std::unexpected(*spawn_failure);
        return std::make_unique<EndedChild>();
    }
    platform::Result<platform::RunOutput> run(const platform::ProcessSpec&,
                                              const platform::RunOptions&) override {
        // Neither recorded nor imitated; code that comes to use run gets an error.
        return std::unexpected(platform::Error{platform::ErrorKind::Io, "not used"});
    }

private:
    class EndedChild final : public platform::ChildProcess {
    public:
        int pid() const override { return 0; }
        // There are no pipes behind this child, so each take hands out an empty descriptor.
        platform::UniqueFd take_stdin() override { return {}; }
        platform::UniqueFd take_stdout() override { return {}; }
        platform::UniqueFd take_stderr() override { return {}; }
        platform::Result<std::optional<platform::ExitStatus>> try_wait() override {
            return platform::ExitStatus{0, std::nullopt};
        }
        platform::Result<std::optional<platform::ExitStatus>> wait_for(std::chrono::milliseconds) override {
            return platform::ExitStatus{0, std::nullopt};
        }
        void kill() override {}
    };

    // Mutable because the const spawned() locks it as well.
    mutable std::mutex lock_;
    std::vector<platform::ProcessSpec> spawned_;
};

}  // namespace kestrelon::desktop::testing
