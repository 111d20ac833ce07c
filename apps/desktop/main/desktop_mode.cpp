#include "desktop_mode.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

namespace kestrelon::desktop {

namespace {

constexpr std::string_view kShellModuleName = "libkestrelon-desktop-shell.so";
constexpr const char* kShellEntry = "kestrelon_shell_main";

// Reported when the tray application cannot run, so that a launcher or a script sees the failure.
constexpr int kDesktopUnavailableExitCode = 1;

using ShellEntry = int (*)(int, char**);

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

int unavailable(std::string_view reason) {
    std::string line = "kestrelon: the desktop shell cannot be loaded: ";
    line += reason;
    line += '\n';
    write_stderr(line);
    return kDesktopUnavailableExitCode;
}

// The folder of this executable, from /proc/self/exe, with a trailing "/".
std::string executable_folder() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return {};
    std::string path(buffer, static_cast<std::size_t>(length));
    path.erase(path.rfind('/') + 1);
    return path;
}

}  // namespace

// The shell links Qt and its web engine, whose loading alone takes a quarter of a second, so it is a
// module that only this mode loads. It is always the copy beside this executable, found through
// /proc/self/exe rather than any search path, so no library path in the environment can substitute
// another. Loaded with RTLD_LOCAL, its symbols (and its own shared C++ runtime's) never mix with
// the C++ runtime linked into this executable; only the C entry point crosses.
int run_desktop_mode(int argc, char** argv) {
    const std::string folder = executable_folder();
    if (folder.empty())
        return unavailable("the executable's own folder is unknown");
    const std::string module = folder + std::string(kShellModuleName);
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return unavailable(::dlerror());
    auto entry = reinterpret_cast<ShellEntry>(::dlsym(handle, kShellEntry));
    if (!entry)
        return unavailable(::dlerror());
    return entry(argc, argv);
}

}  // namespace kestrelon::desktop
