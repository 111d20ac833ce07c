#pragma once

#include <string>
#include <vector>

namespace kestrelon::desktop::shell {

// Prepares the process for the web engine, before anything of it starts: removes the DevTools
// switches from the environment, QTWEBENGINE_CHROMIUM_FLAGS and the command line, and adds the
// background switches. Answers the command line the application object gets.
//
// Builds made for the end-to-end tests (KESTRELON_SHELL_TEST_HOOKS) then open DevTools on
// 127.0.0.1 at the port KESTRELON_TEST_REMOTE_DEBUGGING_PORT names; no other build reads it.
std::vector<std::string> prepare_engine_environment(int argc, char** argv);

// Draws the web views with Qt Quick's software renderer unless QT_QUICK_BACKEND or QSG_RHI_BACKEND
// names a renderer. Called before the application object exists.
void choose_web_view_renderer();

}  // namespace kestrelon::desktop::shell
