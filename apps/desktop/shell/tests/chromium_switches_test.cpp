// DevTools must never open in a build people run: every spelling of a remote-debugging switch is
// taken out of the command line and the engine's flags before the engine starts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chromium_switches.hpp"

namespace kestrelon::desktop::shell {
namespace {

using Arguments = std::vector<std::string>;

struct ArgumentsCase {
    std::string name;
    Arguments given;
    Arguments kept;
    friend void PrintTo(const ArgumentsCase& row, std::ostream* out) { *out << row.name; }
};

class RemoteDebuggingArguments : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(RemoteDebuggingArguments, AreRemovedWithTheirValues) {
    EXPECT_EQ(without_remote_debugging_arguments(GetParam().given), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RemoteDebuggingArguments,
    testing::Values(
        ArgumentsCase{"NothingToRemove", {"kestrelon", "--minimized"}, {"kestrelon", "--minimized"}},
        ArgumentsCase{"PortWithValue", {"kestrelon", "--remote-debugging-port=9222"}, {"kestrelon"}},
        ArgumentsCase{"SingleDash", {"kestrelon", "-remote-debugging-port=9222"}, {"kestrelon"}},
        ArgumentsCase{"Pipe", {"kestrelon", "--remote-debugging-pipe", "--x"}, {"kestrelon", "--x"}},
        ArgumentsCase{"Address", {"kestrelon", "--remote-debugging-address=0.0.0.0"}, {"kestrelon"}},
        ArgumentsCase{
            "SeparateValue", {"kestrelon", "--remote-debugging-port", "9222", "a"}, {"kestrelon", "a"}},
        ArgumentsCase{"OtherCase", {"kestrelon", "--Remote-Debugging-Port=1"}, {"kestrelon"}},
        ArgumentsCase{"AfterEngineMarker",
                      {"kestrelon", "--webEngineArgs", "--remote-debugging-port=1", "--lang=en"},
                      {"kestrelon", "--webEngineArgs", "--lang=en"}},
        ArgumentsCase{"PlainWordKept",
                      {"kestrelon", "remote-debugging-port=1"},
                      {"kestrelon", "remote-debugging-port=1"}}),
    [](const auto& row) { return row.param.name; });

TEST(EngineFlags, DropDebuggingAndAddTheBackgroundSwitches) {
    EXPECT_EQ(engine_flags_for_desktop(""), kBackgroundSwitches);
    EXPECT_EQ(engine_flags_for_desktop("  --lang=de\t--remote-debugging-port=9222 --remote-debugging-pipe "),
              std::string("--lang=de ") + kBackgroundSwitches);
}

TEST(LoopbackDebuggingAddress, TakesOnlyAPortNumber) {
    EXPECT_EQ(loopback_debugging_address("9222"), "127.0.0.1:9222");
    EXPECT_EQ(loopback_debugging_address("65535"), "127.0.0.1:65535");
    for (const char* refused : {"", "0", "65536", "99999999", "-1", "9222 ", "0.0.0.0:9222", "12a"})
        EXPECT_EQ(loopback_debugging_address(refused), "") << refused;
}

}  // namespace
}  // namespace kestrelon::desktop::shell
