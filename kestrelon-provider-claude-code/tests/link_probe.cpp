// The status-line hook as the executable will start it, and nothing else. A test checks its shared
// libraries: the hook has to start in a few milliseconds, so libcurl and the TLS libraries must
// never come in through this library.
#include <string_view>

#include "kestrelon/claude_code/status_line_capture.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == kestrelon::claude_code::kCaptureArgument)
        return kestrelon::claude_code::status_line_capture_main();
    return 0;
}
