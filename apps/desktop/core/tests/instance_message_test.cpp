/*
 * Feeds byte strings to read_instance_message and compares the result with the expected
 * InstanceMessage. Each row is one state of a receive buffer, so Incomplete means that more bytes
 * could still make a request, and Unknown means that none could.
 */
#include "kestrelon/desktop/instance_message.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace kestrelon::desktop;

namespace {

struct MessageCase {
    const char* name;
    std::string received;
    InstanceMessage expected;
    // Without this GoogleTest would print a failing row as raw bytes of the struct.
    friend void PrintTo(const MessageCase& row, std::ostream* out) { *out << row.name; }
};

class InstanceMessageReader : public ::testing::TestWithParam<MessageCase> {};

TEST_P(InstanceMessageReader, TakesOnlyTheExactFirstLine) {
    EXPECT_EQ(read_instance_message(GetParam().received), GetParam().expected);
}

// The limit lies at 64 bytes: 63 without a line feed may still go on, 64 are given up. The NUL row
// passes its length, 4 + 1 + 10 + 1 = 16, because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Rows, InstanceMessageReader,
    ::testing::Values(
        MessageCase{"Nothing", "", InstanceMessage::Incomplete},
        MessageCase{"HalfARequest", "show-tray", InstanceMessage::Incomplete},
        MessageCase{"Request", "show-tray-panel\n", InstanceMessage::ShowPanel},
        MessageCase{"RequestThenMore", "show-tray-panel\nshow-tray-panel\n", InstanceMessage::ShowPanel},
        MessageCase{"CarriageReturn", "show-tray-panel\r\n", InstanceMessage::Unknown},
        MessageCase{"OtherCase", "Show-tray-panel\n", InstanceMessage::Unknown},
        MessageCase{"LeadingBlank", " show-tray-panel\n", InstanceMessage::Unknown},
        MessageCase{"NulInside", std::string("show\0tray-panel\n", 16), InstanceMessage::Unknown},
        MessageCase{"EmptyLine", "\n", InstanceMessage::Unknown},
        MessageCase{"LongWithoutLineFeed", std::string(64, 'x'), InstanceMessage::Unknown},
        MessageCase{"LineFeedPastTheLimit", std::string(64, 'x') + "\n", InstanceMessage::Unknown},
        MessageCase{"JustUnderTheLimit", std::string(63, 'x'), InstanceMessage::Incomplete}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
