#include "desktop_mode.hpp"

#include <unistd.h>

#include <cerrno>

#include <string_view>

namespace kestrelon::desktop {

namespace {

constexpr std::string_view kNotBuiltYet =
    "kestrelon: the desktop shell is not built yet; this build only serves Claude Code's status "
    "line (kestrelon capture-claude-status)\n";

// Reported when the tray application cannot run, so that a launcher or a script sees the failure.
constexpr int kDesktopUnavailableExitCode = 1;

}  // namespace

// The tray application will be a sibling executable, "kestrelon-desktop" in this executable's own
// folder (found through /proc/self/exe), that desktop mode starts with execv() in place of this
// process, passing the arguments on. Qt and everything the shell needs are loaded by that program
// alone: this one keeps linking the C library alone, so Claude Code's status line never waits for
// the GUI toolkit, and the C++ runtime linked into this executable never meets the shell's shared
// one in the same process. Until that executable exists, desktop mode says so and fails.
int run_desktop_mode() {
    std::string_view text = kNotBuiltYet;
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return kDesktopUnavailableExitCode;
}

}  // namespace kestrelon::desktop
