#include "kestrelon/platform/termination_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace kestrelon::platform {
namespace {

bool is_blocked(int signal) {
    sigset_t current;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &current);
    return sigismember(&current, signal) == 1;
}

TEST(TerminationSignals, TurnsSigtermIntoAReadableDescriptorInsteadOfEndingTheProcess) {
    auto signals = TerminationSignals::block();
    ASSERT_TRUE(signals) << signals.error().message;
    EXPECT_FALSE(signals->received());
    // raise() aims at the calling thread, which is the one that blocked the signal.
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(signals->received());
    EXPECT_TRUE(signals->received()) << "stays readable for every later check";
}

TEST(TerminationSignals, RestoresTheMaskAndDropsWhatArrivedWhenItGoesAway) {
    ASSERT_FALSE(is_blocked(SIGTERM));
    {
        auto signals = TerminationSignals::block();
        ASSERT_TRUE(signals) << signals.error().message;
        EXPECT_TRUE(is_blocked(SIGTERM));
        EXPECT_TRUE(is_blocked(SIGINT));
        EXPECT_TRUE(is_blocked(SIGHUP));
        ASSERT_EQ(::raise(SIGHUP), 0);
    }
    // Still running: the pending SIGHUP was dropped, not delivered with its default action.
    EXPECT_FALSE(is_blocked(SIGTERM));
    EXPECT_FALSE(is_blocked(SIGHUP));
}

}  // namespace
}  // namespace kestrelon::platform
