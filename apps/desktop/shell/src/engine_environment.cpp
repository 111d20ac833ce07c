#include "engine_environment.hpp"

#include <cstdlib>

#include "chromium_switches.hpp"

namespace kestrelon::desktop::shell {

namespace {

// Memory and start-up: all our pages come from one origin, so one renderer process serves them.
constexpr const char* kProcessModelSwitch = "--process-per-site";

}  // namespace

std::vector<std::string> prepare_engine_environment(int argc, char** argv) {
    ::unsetenv(kRemoteDebuggingVariable);
    const char* inherited = std::getenv(kChromiumFlagsVariable);
    EngineCommandLine command_line = engine_command_line_for_desktop(
        std::vector<std::string>(argv, argv + argc), inherited ? inherited : "");
    const std::string flags = command_line.flags + " " + kProcessModelSwitch;
    ::setenv(kChromiumFlagsVariable, flags.c_str(), 1);
    std::vector<std::string> arguments = std::move(command_line.arguments);

#ifdef KESTRELON_SHELL_TEST_HOOKS
    if (const char* port = std::getenv("KESTRELON_TEST_REMOTE_DEBUGGING_PORT")) {
        const std::string address = loopback_debugging_address(port);
        if (!address.empty())
            ::setenv(kRemoteDebuggingVariable, address.c_str(), 1);
    }
#endif
    return arguments;
}

}  // namespace kestrelon::desktop::shell
