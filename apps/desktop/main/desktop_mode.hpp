#pragma once

namespace kestrelon::desktop {

// What `kestrelon` does when it is not Claude Code's status-line command: the tray application.
// Loads the shell module from the executable's own folder and runs it. Answers the process's exit
// code.
int run_desktop_mode(int argc, char** argv);

}  // namespace kestrelon::desktop
