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
// After five minutes hidden, Chromium wakes a page's timers only once a minute; the tray badge
// rotates every five seconds. This is a feature, not a switch, so it goes into --disable-features,
// of which the engine reads only the last one given: every other feature named there must be
// merged into the same switch.
inline constexpr const char* kDisableFeaturesSwitch = "--disable-features";
inline constexpr const char* kBackgroundFeatures = "IntensiveWakeUpThrottling";
// What Qt hands the engine of the program's own command line: the arguments after this marker.
inline constexpr const char* kEngineArgumentsMarker = "--webEngineArgs";

// True for "--remote-debugging-port=1", "-remote-debugging-pipe" and the like.
bool is_remote_debugging_switch(std::string_view argument);

// The command line without remote-debugging switches. A switch given without "=" loses the value
// that follows it as a separate argument, when that one is not itself an option.
std::vector<std::string> without_remote_debugging_arguments(const std::vector<std::string>& arguments);

// True for "--disable-features=A,B" and its single-dash spelling.
bool is_disable_features_switch(std::string_view argument);

struct EngineCommandLine {
    std::vector<std::string> arguments;  // for the application
    std::string flags;                   // for QTWEBENGINE_CHROMIUM_FLAGS
};

// The program's arguments and the engine's extra flags (one text, split at white space) as desktop
// mode passes them on: remote-debugging switches removed from both; the --disable-features
// switches of the flags and of the engine's arguments (after kEngineArgumentsMarker) taken out and
// given again as one, with each feature once, in the order first named, followed by
// kBackgroundFeatures; the background switches before it.
EngineCommandLine engine_command_line_for_desktop(const std::vector<std::string>& arguments,
                                                  std::string_view inherited_flags);

// The flags of engine_command_line_for_desktop for a command line with no engine arguments.
std::string engine_flags_for_desktop(std::string_view inherited_flags);

// The value QTWEBENGINE_REMOTE_DEBUGGING gets from the test variable: "127.0.0.1:<port>" for a port
// of 1 to 65535 written in decimal digits, else nothing (an empty text).
std::string loopback_debugging_address(std::string_view port_text);

}  // namespace kestrelon::desktop::shell
