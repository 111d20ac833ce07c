#include "kestrelon/test_support/process_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace kestrelon::test_support {
namespace {

using namespace std::chrono_literals;

TEST(ProcessState, TellsARunningChildFromAnUnreapedZombieFromAReapedOne) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    EXPECT_FALSE(process_gone(child));
    EXPECT_FALSE(wait_until_gone(child, 50ms));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // Nobody reaps it yet: a zombie that `kill(pid, 0)` still finds, yet no longer runs.
    EXPECT_TRUE(wait_until_gone(child));
    EXPECT_FALSE(process_reaped(child));

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(process_gone(child));
    EXPECT_TRUE(process_reaped(child));
}

}  // namespace
}  // namespace kestrelon::test_support
