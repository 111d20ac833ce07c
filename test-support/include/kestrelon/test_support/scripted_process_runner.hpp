#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrelon/platform/process.hpp"

namespace kestrelon::test_support {

// What a scripted call answers: a child that ends one way or another, a start that fails, or the
// real program started through the system runner.
struct ScriptedProcess {
    enum class Kind { Exits, Signals, NeverExits, CannotStart, CannotWait, Real };

    Kind kind = Kind::Exits;
    int value = 0;              // the exit code or the signal
    int polls_before_exit = 0;  // how many times `try_wait` answers "still running" first
    // Why the start fails (CannotStart) or why asking for the end fails (CannotWait).
    platform::Error error{platform::ErrorKind::Io, "refused by the scripted runner"};
    std::string stdout_text;  // what a `run` hands back
    std::string stderr_text;

    static ScriptedProcess exits(int code, int polls_before_exit = 0) {
        return {.kind = Kind::Exits, .value = code, .polls_before_exit = polls_before_exit};
    }
    static ScriptedProcess signals(int signal, int polls_before_exit = 0) {
        return {.kind = Kind::Signals, .value = signal, .polls_before_exit = polls_before_exit};
    }
    static ScriptedProcess never_exits() { return {.kind = Kind::NeverExits}; }
    static ScriptedProcess cannot_start(platform::Error error) {
        return {.kind = Kind::CannotStart, .error = std::move(error)};
    }
    static ScriptedProcess cannot_wait(platform::Error error) {
        return {.kind = Kind::CannotWait, .error = std::move(error)};
    }
    static ScriptedProcess real() { return {.kind = Kind::Real}; }
};

// One call the runner was asked to make, and what became of its child.
struct ProcessCall {
    enum class How { Spawn, Run };

    How how = How::Spawn;
    platform::ProcessSpec command;
    std::optional<int> pid;  // a real child's id
    bool killed = false;
    bool waited_after_kill = false;
};

// A process runner for tests. Each call is answered, in this order, by the next answer queued with
// `then`, by the answer for its program and exact arguments, by the answer for its program, or by
// `otherwise`; a call nothing answers fails the test and is refused. Every call is recorded.
// Scripted children end by SIGKILL when killed, and a `run` of a child that never exits times out.
// Safe to use from several threads; children may outlive the runner.
class ScriptedProcessRunner final : public platform::ProcessRunner {
public:
    ScriptedProcessRunner();

    // Answers the next unanswered call, ahead of every other script.
    void then(ScriptedProcess answer);
    // Answers every call of `program`; a later answer for the same program replaces the earlier.
    void on(const std::filesystem::path& program, ScriptedProcess answer);
    // Answers every call of `program` with exactly these arguments.
    void on(const std::filesystem::path& program, std::vector<std::string> arguments, ScriptedProcess answer);
    // Answers any call that nothing else answers.
    void otherwise(ScriptedProcess answer);
    // Runs with each command before it is answered, outside the runner's lock.
    void before_each(std::function<void(const platform::ProcessSpec&)> hook);

    std::vector<ProcessCall> calls() const;
    // The commands of the calls to `spawn`, in order.
    std::vector<platform::ProcessSpec> spawned() const;
    // The programs whose children were killed, and those waited for after being killed.
    std::vector<std::filesystem::path> killed() const;
    std::vector<std::filesystem::path> waited_after_kill() const;
    // The ids of the real children started.
    std::vector<int> pids() const;

    platform::Result<std::unique_ptr<platform::ChildProcess>> spawn(
        const platform::ProcessSpec& command) override;
    platform::Result<platform::RunOutput> run(const platform::ProcessSpec& command,
                                              const platform::RunOptions& options) override;

    struct State;

private:
    struct Answer {
        std::optional<ScriptedProcess> script;  // nothing when no script answers the call
        std::size_t call;                       // the call's place in the record
    };
    // Records the call and finds its answer.
    Answer answer_for(const platform::ProcessSpec& command, ProcessCall::How how);

    // Shared with the children, which may be handed to threads that outlive the runner.
    std::shared_ptr<State> state_;
};

}  // namespace kestrelon::test_support
