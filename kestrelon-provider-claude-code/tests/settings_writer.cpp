// Another program that keeps rewriting Claude Code's settings.json, as an open session or an editor
// does: it reads the file, adds one to "counter", writes the whole file back in its own layout
// (replaced in one step) and waits a moment, until the stop file appears. Its edits are not guarded,
// so it may undo ours now and then, as the real ones may. At the end it writes a report:
//
//   <writes> <regressions> <unreadable>
//
// where a regression is a read that found the counter below the one it had written last: one of its
// writes was undone by someone else.
//
//   settings-writer <settings.json> <stop file> <report file> <pause in microseconds>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/files.hpp"

int main(int argc, char** argv) {
    using namespace kestrelon;
    if (argc != 5)
        return 2;
    const std::filesystem::path settings = argv[1];
    const std::filesystem::path stop = argv[2];
    const std::filesystem::path report = argv[3];
    const auto pause = static_cast<useconds_t>(std::atoi(argv[4]));

    std::uint64_t writes = 0;
    std::uint64_t regressions = 0;
    std::uint64_t unreadable = 0;
    std::uint64_t last_written = 0;
    while (!std::filesystem::exists(stop)) {
        auto text = platform::read_bounded(settings, 1 << 20);
        auto value = text ? nlohmann::ordered_json::parse(*text, nullptr, false) : nlohmann::ordered_json();
        if (!value.is_object() || !value.contains("counter") || !value["counter"].is_number_unsigned()) {
            ++unreadable;
            ::usleep(pause);
            continue;
        }
        const auto counter = value["counter"].get<std::uint64_t>();
        if (counter < last_written)
            ++regressions;
        value["counter"] = counter + 1;
        if (platform::replace_file_atomically(settings, value.dump(2), std::filesystem::perms(0644),
                                              platform::FlushToDisk::No)) {
            ++writes;
            last_written = counter + 1;
        }
        ::usleep(pause);
    }
    const auto line =
        std::to_string(writes) + " " + std::to_string(regressions) + " " + std::to_string(unreadable);
    return platform::replace_file_atomically(report, line) ? 0 : 1;
}
