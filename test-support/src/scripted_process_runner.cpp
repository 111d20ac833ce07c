#include "kestrelon/test_support/scripted_process_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <mutex>

namespace kestrelon::test_support {

namespace fs = std::filesystem;
using platform::ExitStatus;
using platform::Result;

struct ScriptedProcessRunner::State {
    mutable std::mutex lock;
    std::deque<ScriptedProcess> queued;
    std::map<std::pair<fs::path, std::vector<std::string>>, ScriptedProcess> by_arguments;
    std::map<fs::path, ScriptedProcess> by_program;
    std::optional<ScriptedProcess> fallback;
    std::function<void(const platform::ProcessSpec&)> hook;
    std::vector<ProcessCall> calls;
};

namespace {

const ExitStatus kKilled{std::nullopt, SIGKILL};

ExitStatus ended_status(const ScriptedProcess& script) {
    if (script.kind == ScriptedProcess::Kind::Signals)
        return {std::nullopt, script.value};
    return {script.value, std::nullopt};
}

// A child that runs nothing and ends as its script says. It notes its kill and a wait after it in
// its call's record.
class ScriptedChild final : public platform::ChildProcess {
public:
    ScriptedChild(std::shared_ptr<ScriptedProcessRunner::State> state, std::size_t call,
                  ScriptedProcess script)
        : state_(std::move(state)), call_(call), script_(std::move(script)) {}

    int pid() const override { return 4242; }
    platform::UniqueFd take_stdin() override { return {}; }
    platform::UniqueFd take_stdout() override { return {}; }
    platform::UniqueFd take_stderr() override { return {}; }

    Result<std::optional<ExitStatus>> try_wait() override {
        using Kind = ScriptedProcess::Kind;
        if (script_.kind == Kind::CannotWait)
            return std::unexpected(script_.error);
        if (killed_)
            return std::optional<ExitStatus>{kKilled};
        if (script_.kind == Kind::NeverExits || polls_++ < script_.polls_before_exit)
            return std::optional<ExitStatus>{};
        return std::optional<ExitStatus>{ended_status(script_)};
    }

    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds) override {
        using Kind = ScriptedProcess::Kind;
        if (killed_) {
            std::lock_guard guard(state_->lock);
            state_->calls[call_].waited_after_kill = true;
            return std::optional<ExitStatus>{kKilled};
        }
        if (script_.kind == Kind::CannotWait)
            return std::unexpected(script_.error);
        if (script_.kind == Kind::NeverExits)
            return std::optional<ExitStatus>{};
        return std::optional<ExitStatus>{ended_status(script_)};
    }

    void kill() override {
        killed_ = true;
        std::lock_guard guard(state_->lock);
        state_->calls[call_].killed = true;
    }

private:
    std::shared_ptr<ScriptedProcessRunner::State> state_;
    std::size_t call_;
    ScriptedProcess script_;
    int polls_ = 0;
    bool killed_ = false;
};

}  // namespace

ScriptedProcessRunner::ScriptedProcessRunner() : state_(std::make_shared<State>()) {}

void ScriptedProcessRunner::then(ScriptedProcess answer) {
    std::lock_guard guard(state_->lock);
    state_->queued.push_back(std::move(answer));
}

void ScriptedProcessRunner::on(const fs::path& program, ScriptedProcess answer) {
    std::lock_guard guard(state_->lock);
    state_->by_program.insert_or_assign(program, std::move(answer));
}

void ScriptedProcessRunner::on(const fs::path& program, std::vector<std::string> arguments,
                               ScriptedProcess answer) {
    std::lock_guard guard(state_->lock);
    state_->by_arguments.insert_or_assign(std::pair{program, std::move(arguments)}, std::move(answer));
}

void ScriptedProcessRunner::otherwise(ScriptedProcess answer) {
    std::lock_guard guard(state_->lock);
    state_->fallback = std::move(answer);
}

void ScriptedProcessRunner::before_each(std::function<void(const platform::ProcessSpec&)> hook) {
    std::lock_guard guard(state_->lock);
    state_->hook = std::move(hook);
}

std::vector<ProcessCall> ScriptedProcessRunner::calls() const {
    std::lock_guard guard(state_->lock);
    return state_->calls;
}

std::vector<platform::ProcessSpec> ScriptedProcessRunner::spawned() const {
    std::vector<platform::ProcessSpec> commands;
    for (const auto& call : calls()) {
        if (call.how == ProcessCall::How::Spawn)
            commands.push_back(call.command);
    }
    return commands;
}

std::vector<fs::path> ScriptedProcessRunner::killed() const {
    std::vector<fs::path> programs;
    for (const auto& call : calls()) {
        if (call.killed)
            programs.push_back(call.command.program);
    }
    return programs;
}

std::vector<fs::path> ScriptedProcessRunner::waited_after_kill() const {
    std::vector<fs::path> programs;
    for (const auto& call : calls()) {
        if (call.waited_after_kill)
            programs.push_back(call.command.program);
    }
    return programs;
}

std::vector<int> ScriptedProcessRunner::pids() const {
    std::vector<int> ids;
    for (const auto& call : calls()) {
        if (call.pid)
            ids.push_back(*call.pid);
    }
    return ids;
}

ScriptedProcessRunner::Answer ScriptedProcessRunner::answer_for(const platform::ProcessSpec& command,
                                                                ProcessCall::How how) {
    std::function<void(const platform::ProcessSpec&)> hook;
    {
        std::lock_guard guard(state_->lock);
        hook = state_->hook;
    }
    if (hook)
        hook(command);

    std::lock_guard guard(state_->lock);
    state_->calls.push_back(ProcessCall{.how = how, .command = command});
    const auto call = state_->calls.size() - 1;
    if (!state_->queued.empty()) {
        auto answer = std::move(state_->queued.front());
        state_->queued.pop_front();
        return {std::move(answer), call};
    }
    if (const auto exact = state_->by_arguments.find({command.program, command.arguments});
        exact != state_->by_arguments.end())
        return {exact->second, call};
    if (const auto program = state_->by_program.find(command.program); program != state_->by_program.end())
        return {program->second, call};
    return {state_->fallback, call};
}

Result<std::unique_ptr<platform::ChildProcess>> ScriptedProcessRunner::spawn(
    const platform::ProcessSpec& command) {
    const auto [answer, call] = answer_for(command, ProcessCall::How::Spawn);
    if (!answer) {
        ADD_FAILURE() << "unexpected start of " << command.program;
        return std::unexpected(platform::Error{platform::ErrorKind::Io, "no answer scripted"});
    }
    if (answer->kind == ScriptedProcess::Kind::CannotStart)
        return std::unexpected(answer->error);
    if (answer->kind == ScriptedProcess::Kind::Real) {
        auto child = platform::system_process_runner().spawn(command);
        if (child) {
            std::lock_guard guard(state_->lock);
            state_->calls[call].pid = (*child)->pid();
        }
        return child;
    }
    return std::make_unique<ScriptedChild>(state_, call, *answer);
}

Result<platform::RunOutput> ScriptedProcessRunner::run(const platform::ProcessSpec& command,
                                                       const platform::RunOptions& options) {
    using Kind = ScriptedProcess::Kind;
    const auto answer = answer_for(command, ProcessCall::How::Run).script;
    if (!answer) {
        ADD_FAILURE() << "unexpected run of " << command.program;
        return std::unexpected(platform::Error{platform::ErrorKind::Io, "no answer scripted"});
    }
    switch (answer->kind) {
        case Kind::CannotStart:
        case Kind::CannotWait:
            return std::unexpected(answer->error);
        case Kind::Real:
            return platform::system_process_runner().run(command, options);
        case Kind::NeverExits:
            return platform::RunOutput{.status = kKilled,
                                       .stdout_text = answer->stdout_text,
                                       .stderr_text = answer->stderr_text,
                                       .timed_out = true};
        case Kind::Exits:
        case Kind::Signals:
            break;
    }
    return platform::RunOutput{.status = ended_status(*answer),
                               .stdout_text = answer->stdout_text,
                               .stderr_text = answer->stderr_text};
}

}  // namespace kestrelon::test_support
