#include "kestrelon/test_support/scripted_process_runner.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace kestrelon::test_support {
namespace {

using platform::ErrorKind;
using platform::ExitStatus;
using platform::ProcessSpec;

ProcessSpec command(std::string program, std::vector<std::string> arguments = {}) {
    return ProcessSpec{.program = std::move(program), .arguments = std::move(arguments)};
}

// What a scripted child answered to a question about its end; a failure to answer fails the test.
std::optional<ExitStatus> answered(const platform::Result<std::optional<ExitStatus>>& answer) {
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : std::nullopt;
}

std::optional<int> exit_code_of(ScriptedProcessRunner& runner, const ProcessSpec& process) {
    auto output = runner.run(process, {});
    if (!output)
        return std::nullopt;
    return output->status.code;
}

TEST(ScriptedProcessRunner, AnswersInOrderThenByArgumentsThenByProgramThenOtherwise) {
    ScriptedProcessRunner runner;
    runner.otherwise(ScriptedProcess::exits(4));
    runner.on("/bin/tool", ScriptedProcess::exits(3));
    runner.on("/bin/tool", {"--version"}, ScriptedProcess::exits(2));
    runner.then(ScriptedProcess::exits(1));

    EXPECT_EQ(exit_code_of(runner, command("/bin/tool", {"--version"})), 1);
    EXPECT_EQ(exit_code_of(runner, command("/bin/tool", {"--version"})), 2);
    EXPECT_EQ(exit_code_of(runner, command("/bin/tool", {"--help"})), 3);
    EXPECT_EQ(exit_code_of(runner, command("/bin/other")), 4);
    ASSERT_EQ(runner.calls().size(), 4u);
    EXPECT_EQ(runner.calls()[3].command.program, "/bin/other");
    EXPECT_TRUE(runner.spawned().empty());
}

TEST(ScriptedProcessRunner, FailsTheTestOnACallNothingAnswers) {
    ScriptedProcessRunner runner;
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(runner.spawn(command("/usr/bin/npm"))), "unexpected start of");
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(runner.run(command("/usr/bin/npm"), {})), "unexpected run of");
}

TEST(ScriptedProcessRunner, ScriptedChildrenEndAsToldAndNoteTheirKill) {
    ScriptedProcessRunner runner;
    runner.on("/bin/slow", ScriptedProcess::never_exits());
    runner.on("/bin/quick", ScriptedProcess::signals(SIGSEGV, 1));
    runner.on("/bin/broken",
              ScriptedProcess::cannot_start({ErrorKind::NotFound, "No such file (os error 2)"}));

    auto quick = runner.spawn(command("/bin/quick"));
    ASSERT_TRUE(quick);
    EXPECT_EQ(answered((*quick)->try_wait()), std::optional<ExitStatus>{});
    EXPECT_EQ(answered((*quick)->try_wait()), std::optional<ExitStatus>(ExitStatus{std::nullopt, SIGSEGV}));

    auto slow = runner.spawn(command("/bin/slow"));
    ASSERT_TRUE(slow);
    EXPECT_EQ(answered((*slow)->wait_for(std::chrono::milliseconds(10))), std::optional<ExitStatus>{});
    (*slow)->kill();
    EXPECT_EQ(answered((*slow)->wait_for(std::chrono::milliseconds(10))),
              std::optional<ExitStatus>(ExitStatus{std::nullopt, SIGKILL}));
    EXPECT_TRUE(runner.run(command("/bin/slow"), {})->timed_out);

    const auto broken = runner.spawn(command("/bin/broken"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "No such file (os error 2)");
    EXPECT_EQ(runner.killed(), std::vector<std::filesystem::path>{"/bin/slow"});
    EXPECT_EQ(runner.waited_after_kill(), std::vector<std::filesystem::path>{"/bin/slow"});
    EXPECT_EQ(runner.spawned().size(), 3u);
}

TEST(ScriptedProcessRunner, StartsTheRealProgramWhenToldAndNotesItsId) {
    ScriptedProcessRunner runner;
    runner.otherwise(ScriptedProcess::real());
    auto child = runner.spawn(command("/bin/true"));
    ASSERT_TRUE(child) << child.error().message;
    auto ended = (*child)->wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->code, 0);
    EXPECT_EQ(runner.pids(), std::vector<int>{(*child)->pid()});
}

}  // namespace
}  // namespace kestrelon::test_support
