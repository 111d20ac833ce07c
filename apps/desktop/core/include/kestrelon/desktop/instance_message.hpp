#pragma once

#include <cstddef>
#include <string_view>

namespace kestrelon::desktop {

// The one request a second start sends to the running instance over its local socket, and the
// answer it gets back.
inline constexpr std::string_view kShowPanelRequest = "show-tray-panel\n";
inline constexpr std::string_view kShowPanelAnswer = "ok\n";
// A request is one line of at most this many bytes, its line feed included.
inline constexpr std::size_t kInstanceMessageBytes = 64;

enum class InstanceMessage {
    Incomplete,  // no line feed yet and still short enough: wait for more
    ShowPanel,   // the first line is the request: show the panel and answer
    Unknown,     // any other line, or too many bytes without a line feed: hang up
};

// Judges what the other end of the socket has sent so far. Anyone who can reach the socket can
// write to it (it is the user's own, but another of the user's programs may be confused), so only
// the exact request counts and nothing is kept beyond the first line.
InstanceMessage read_instance_message(std::string_view received);

}  // namespace kestrelon::desktop
