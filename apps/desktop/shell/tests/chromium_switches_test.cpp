// DevTools must never open in a build people run: every spelling of a remote-debugging switch is
// taken out of the command line and the engine's flags before the engine starts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chromium_switches.hpp"

namespace kestrelon::desktop::shell {
namespace {

using Arguments = std::vector<std::string>;

// A command line before and after the filter. The program's own name comes first in both lists, as
// in argv, and the kept arguments must stay in their order.
struct ArgumentsCase {
    std::string name;
    Arguments given;
    Arguments kept;
    friend void PrintTo(const ArgumentsCase& row, std::ostream* out) { *out << row.name; }
};

class RemoteDebuggingArguments : public testing::TestWithParam<ArgumentsCase> {};

// The whole list is compared, so a row fails both when a debugging switch survives and when an
// unrelated argument is lost.
TEST_P(RemoteDebuggingArguments, AreRemovedWithTheirValues) {
    EXPECT_EQ(without_remote_debugging_arguments(GetParam().given), GetParam().kept);
}

// A switch matches with one dash or two and in any letter case, but a word without a dash is no
// switch. In SeparateValue the port has no "=", so the next argument "9222" goes with it and "a"
// stays. In Pipe the following "--x" is a switch of its own and must survive. The --webEngineArgs
// marker itself is kept.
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

// Covers the flags as one string, where the arguments above came as a list.
TEST(EngineFlags, DropDebuggingAndAddTheBackgroundSwitches) {
    const std::string background =
        std::string(kBackgroundSwitches) + " --disable-features=IntensiveWakeUpThrottling";
    // With nothing inherited, the result is the background switches alone, with no leading space.
    EXPECT_EQ(engine_flags_for_desktop(""), background);
    // Spaces and tabs both separate flags, and blanks at either end vanish. Of the three flags
    // given only --lang=de is left, joined to the added switches by a single space.
    EXPECT_EQ(engine_flags_for_desktop("  --lang=de\t--remote-debugging-port=9222 --remote-debugging-pipe "),
              "--lang=de " + background);
}

// The engine reads only the last --disable-features switch, so every feature someone disabled must
// stand in the one switch we add, beside the wake-up throttling.
struct FeaturesCase {
    std::string name;
    Arguments arguments;
    std::string inherited_flags;
    Arguments kept_arguments;
    // Joined directly to the switches in the expected text, so it must end in a space unless it is
    // empty.
    std::string flags_before_background;  // what precedes kBackgroundSwitches
    // The exact value of the merged switch: names in order of first appearance, separated by
    // commas.
    std::string disabled_features;
    friend void PrintTo(const FeaturesCase& row, std::ostream* out) { *out << row.name; }
};

class DisabledFeatures : public testing::TestWithParam<FeaturesCase> {};

TEST_P(DisabledFeatures, AreMergedIntoOneSwitchWithTheWakeUpThrottling) {
    const FeaturesCase& row = GetParam();
    // Arguments and flags are worked out in one call because a feature switch can leave the first
    // and reappear in the second.
    const EngineCommandLine line = engine_command_line_for_desktop(row.arguments, row.inherited_flags);
    EXPECT_EQ(line.arguments, row.kept_arguments);
    EXPECT_EQ(line.flags, row.flags_before_background + kBackgroundSwitches +
                              " --disable-features=" + row.disabled_features);
}

// Names from the engine's arguments come before those from the flags: X, then Y, then the
// throttling. Empty names and repeats are dropped, so "IntensiveWakeUpThrottling,,A,A" becomes
// "IntensiveWakeUpThrottling,A", with the throttling kept where it first stood and not added
// again. Only arguments after --webEngineArgs are merged; the same switch before the marker
// belongs to the program and stays in its list. A name that merely begins like the switch, such as
// --disable-features-extra, passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Rows, DisabledFeatures,
    testing::Values(
        FeaturesCase{"NoneGiven", {"kestrelon"}, "", {"kestrelon"}, "", "IntensiveWakeUpThrottling"},
        FeaturesCase{"OneInTheFlags",
                     {"kestrelon"},
                     "--disable-features=Translate --lang=de",
                     {"kestrelon"},
                     "--lang=de ",
                     "Translate,IntensiveWakeUpThrottling"},
        FeaturesCase{"SeveralSwitchesInTheFlags",
                     {"kestrelon"},
                     "--disable-features=A,B -disable-features=C --disable-features=",
                     {"kestrelon"},
                     "",
                     "A,B,C,IntensiveWakeUpThrottling"},
        FeaturesCase{"AlreadyDisabledIsNamedOnce",
                     {"kestrelon"},
                     "--disable-features=IntensiveWakeUpThrottling,,A,A",
                     {"kestrelon"},
                     "",
                     "IntensiveWakeUpThrottling,A"},
        FeaturesCase{"EngineArgumentsMoveIntoTheFlags",
                     {"kestrelon", "--webEngineArgs", "--disable-features=X", "--lang=en"},
                     "--disable-features=Y",
                     {"kestrelon", "--webEngineArgs", "--lang=en"},
                     "",
                     "X,Y,IntensiveWakeUpThrottling"},
        FeaturesCase{"ProgramArgumentsBeforeTheMarkerStay",
                     {"kestrelon", "--disable-features=Z"},
                     "",
                     {"kestrelon", "--disable-features=Z"},
                     "",
                     "IntensiveWakeUpThrottling"},
        FeaturesCase{"SimilarSwitchesAreNotFeatures",
                     {"kestrelon"},
                     "--disable-features-extra=Q --enable-features=R",
                     {"kestrelon"},
                     "--disable-features-extra=Q --enable-features=R ",
                     "IntensiveWakeUpThrottling"}),
    [](const auto& row) { return row.param.name; });

// The caller supplies a port and never a host: the loopback address is put in front, and an empty
// string is the answer for whatever is not a port from 1 to 65535.
TEST(LoopbackDebuggingAddress, TakesOnlyAPortNumber) {
    EXPECT_EQ(loopback_debugging_address("9222"), "127.0.0.1:9222");
    EXPECT_EQ(loopback_debugging_address("65535"), "127.0.0.1:65535");
    // The numbers 0 and 65536 lie just outside the range on either side. The others check that the
    // whole text must be digits: a sign, a trailing space, a trailing letter or an address of its
    // own is refused. The streamed value tells which input failed.
    for (const char* refused : {"", "0", "65536", "99999999", "-1", "9222 ", "0.0.0.0:9222", "12a"})
        EXPECT_EQ(loopback_debugging_address(refused), "") << refused;
}

}  // namespace
}  // namespace kestrelon::desktop::shell
