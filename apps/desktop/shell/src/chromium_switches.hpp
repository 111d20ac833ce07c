#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrelon::desktop::shell {

// The web engine opens a DevTools port on its own when it finds QTWEBENGINE_REMOTE_DEBUGGING or a
// --remote-debugging-* switch, and anyone on the machine could then drive our pages and through
// them every native command. Desktop mode removes these before the engine starts.
inline constexpr const char* kRemoteDebuggingVariable = "QTWEBENGINE_REMOTE_DEBUGGING";
inline constexpr const char* kChromiumFlagsVariable = "QTWEBENGINE_CHROMIUM_FLAGS";

// Hidden pages keep refreshing the tray in the background, so their timers must not be slowed.
inline constexpr const char* kBackgroundSwitches =
    "--disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows";

// True for "--remote-debugging-port=1", "-remote-debugging-pipe" and the like.
bool is_remote_debugging_switch(std::string_view argument);

// The command line without remote-debugging switches. A switch given without "=" loses the value
// that follows it as a separate argument, when that one is not itself an option.
std::vector<std::string> without_remote_debugging_arguments(const std::vector<std::string>& arguments);

// The engine's extra flags (one text, split at white space) without remote-debugging switches,
// followed by the background switches.
std::string engine_flags_for_desktop(std::string_view inherited_flags);

// The value QTWEBENGINE_REMOTE_DEBUGGING gets from the test variable: "127.0.0.1:<port>" for a port
// of 1 to 65535 written in decimal digits, else nothing (an empty text).
std::string loopback_debugging_address(std::string_view port_text);

}  // namespace kestrelon::desktop::shell
