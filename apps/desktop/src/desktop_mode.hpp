#pragma once

namespace kestrelon::desktop {

// What `kestrelon` does when it is not Claude Code's status-line command: the tray application.
// Answers the process's exit code.
int run_desktop_mode();

}  // namespace kestrelon::desktop
