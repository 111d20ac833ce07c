// The entry of the `kestrelon` executable. Claude Code starts it as its status-line command at every
// refresh, so the first thing it does is look for that mode, and the executable links nothing but
// what that mode needs: no libcurl, TLS stack or GUI toolkit is loaded before main() can answer.

#include <cstdio>
#include <string_view>

#include "desktop_mode.hpp"
#include "kestrelon/claude_code/status_line_capture.hpp"
#include "kestrelon/version/application_version.hpp"

int main(int argc, char** argv) {
    // Only the whole first argument counts, byte for byte; later arguments are ignored.
    if (argc > 1 && std::string_view(argv[1]) == kestrelon::claude_code::kCaptureArgument)
        return kestrelon::claude_code::status_line_capture_main();
    // The updater asks a downloaded release for its version before making it current.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("%s\n", kestrelon::application_version());
        return 0;
    }
    return kestrelon::desktop::run_desktop_mode(argc, argv);
}
