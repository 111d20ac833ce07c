#include "kestrelon/platform/terminal_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kestrelon/platform/pseudo_terminal.hpp"

namespace kestrelon::platform {
namespace {

using namespace std::chrono_literals;

// Generous: on a loaded machine a shell may take seconds to start.
constexpr auto kPatience = 60s;

TerminalCommand shell(std::string script) {
    TerminalCommand command;
    command.program = "/bin/sh";
    command.arguments = {"-c", std::move(script)};
    command.environment = {{"PATH", "/usr/bin:/bin"}};
    return command;
}

// Everything the reader delivers until it reports the end, or until patience runs out.
std::string drain(TerminalReader& reader, std::size_t& largest_piece, bool& ended) {
    std::string all;
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
        auto received = reader.receive(50ms);
        if (received.status == TerminalReader::Status::Ended) {
            ended = true;
            break;
        }
        largest_piece = std::max(largest_piece, received.bytes.size());
        all += received.bytes;
    }
    return all;
}

TEST(TerminalReader, DeliversAllOutputInBoundedPiecesAndThenTheEnd) {
    // 200,000 bytes while nobody takes them: the program must not be lost or stall for good
    // although the queue holds only a few pieces.
    auto terminal = PseudoTerminal::create(shell("head -c 200000 /dev/zero | tr '\\0' x; echo; echo done"));
    ASSERT_TRUE(terminal) << terminal.error().message;
    auto master = terminal->clone_master();
    ASSERT_TRUE(master) << master.error().message;
    auto reader = TerminalReader::start(std::move(*master), 2, 1000);
    ASSERT_TRUE(reader) << reader.error().message;

    std::size_t largest = 0;
    bool ended = false;
    const auto all = drain(**reader, largest, ended);
    EXPECT_TRUE(ended);
    EXPECT_LE(largest, 1000u);
    EXPECT_EQ(std::count(all.begin(), all.end(), 'x'), 200000);
    EXPECT_NE(all.find("done"), std::string::npos);
}

TEST(TerminalReader, StopReturnsWhileAnEscapedGrandchildStillHoldsTheTerminal) {
    // The grandchild leaves the program's group, so killing the group leaves it running with the
    // terminal open and the output never ends by itself.
    auto terminal =
        PseudoTerminal::create(shell("setsid sh -c 'echo \"stray=$$\"; exec sleep 120' & sleep 120"));
    ASSERT_TRUE(terminal) << terminal.error().message;
    auto master = terminal->clone_master();
    ASSERT_TRUE(master);
    auto reader = TerminalReader::start(std::move(*master));
    ASSERT_TRUE(reader);
    std::string seen;
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (seen.find("\r\n", seen.find("stray=")) == std::string::npos &&
           std::chrono::steady_clock::now() < give_up)
        seen += (*reader)->receive(50ms).bytes;
    const auto at = seen.find("stray=");
    ASSERT_NE(at, std::string::npos) << seen;
    const pid_t stray = std::stoi(seen.substr(at + 6));

    terminal->process().kill();
    ASSERT_TRUE(terminal->process().wait_for(kPatience).value_or(std::nullopt));
    EXPECT_EQ((*reader)->receive(200ms).status, TerminalReader::Status::Nothing);
    (*reader)->stop();
    EXPECT_EQ((*reader)->receive(0ms).status, TerminalReader::Status::Ended);
    ::kill(stray, SIGKILL);
}

}  // namespace
}  // namespace kestrelon::platform
