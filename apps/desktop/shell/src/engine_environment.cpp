#include "engine_environment.hpp"

#include <cstdlib>

#include "chromium_switches.hpp"

namespace kestrelon::desktop::shell {

namespace {

// Memory and start-up: all our pages come from one origin, so one renderer process serves them.
constexpr const char* kProcessModelSwitch = "--process-per-site";

}  // namespace

std::vector<std::string> prepare_engine_environment(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    arguments = without_remote_debugging_arguments(arguments);

    ::unsetenv(kRemoteDebuggingVariable);
    const char* inherited = std::getenv(kChromiumFlagsVariable);
    const std::string flags =
        engine_flags_for_desktop(inherited ? inherited : "") + " " + kProcessModelSwitch;
    ::setenv(kChromiumFlagsVariable, flags.c_str(), 1);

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
