// A program that uses the platform layer and nothing else. Its shared libraries are checked by a
// test: what it needs, every program built on the platform layer needs.
#include <cstdio>

#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/path_list.hpp"
#include "kestrelon/platform/process.hpp"

int main(int argc, char** argv) {
    if (argc < 2)
        return 0;
    auto& runner = kestrelon::platform::system_process_runner();
    (void)runner;
    const auto entries = kestrelon::platform::split_path_list(argv[1]);
    auto replaced = kestrelon::platform::replace_file_atomically(entries.front(), "probe\n");
    std::puts(replaced ? "ok" : replaced.error().message.c_str());
    return replaced ? 0 : 1;
}
