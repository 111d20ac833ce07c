#include "engine_environment.hpp"

#include <QQuickWindow>
#include <QSGRendererInterface>

#include <cstdlib>

#include "chromium_switches.hpp"

namespace kestrelon::desktop::shell {

namespace {

// Memory and start-up: all our pages come from one origin, so one renderer process serves them.
constexpr const char* kProcessModelSwitch = "--process-per-site";

// Qt's own variables for the scene graph's renderer; a user who sets one gets what it names.
constexpr const char* kRendererVariables[] = {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND"};

bool variable_set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

void choose_web_view_renderer() {
    for (const char* name : kRendererVariables) {
        if (variable_set(name))
            return;
    }
    // Each web view is a Qt Quick scene. Drawn through OpenGL, every shown window holds its frame
    // buffers, textures and compiled shaders in this process for the rest of its life (with a
    // software OpenGL, such as an X server without a GPU, tens of MiB for each window). Our pages are
    // small, mostly still documents, so the software renderer draws them at no visible cost and
    // without any of that.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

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
