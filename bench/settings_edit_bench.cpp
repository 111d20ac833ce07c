// What the guard on Claude Code's settings.json costs: installing and removing the status line
// (each a guarded edit: the file read with its version, the member edited in place, the new file
// written and flushed, compared and swapped in) next to a bare atomic replace of the same file with
// the same bytes, alternating in the same run. A settings.json of about 4 KiB, as a long-used one
// is. The pair also writes our preferences file each time, as the engine's calls do; the second
// figure leaves that out and sets the guarded settings edit alone against the bare replace.
//
//   kestrelon-settings-edit-bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/settings_edit.hpp"
#include "kestrelon/claude_code/status_line_install.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/files.hpp"

#include "bench_timing.hpp"

namespace {

using kestrelon::bench::median;
using kestrelon::bench::milliseconds_of;
using kestrelon::bench::RemovedFolder;

namespace fs = std::filesystem;

constexpr double kGoalRatio = 3.0;

int fail(const std::string& why) {
    std::fprintf(stderr, "kestrelon-settings-edit-bench: %s\n", why.c_str());
    return 1;
}

// A settings.json as a long-used one looks: permissions, hooks, environment, a status line of the
// user's own, in four-space layout.
std::string users_settings() {
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    settings["model"] = "opus";
    settings["statusLine"] = {{"type", "command"}, {"command", "~/.claude/line.sh"}, {"padding", 0}};
    for (int rule = 0; rule < 60; ++rule)
        settings["permissions"]["allow"].push_back("Bash(npm run script-" + std::to_string(rule) + ":*)");
    for (int variable = 0; variable < 20; ++variable)
        settings["env"]["VARIABLE_" + std::to_string(variable)] = std::string(24, 'v');
    settings["hooks"]["PostToolUse"] = {
        {{"matcher", "Edit"}, {"hooks", {{{"type", "command"}, {"command", "fmt"}}}}}};
    settings["alwaysThinkingEnabled"] = true;
    return settings.dump(4);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrelon;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;

    char pattern[] = "/tmp/kestrelon-settings-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return fail("cannot make a temporary folder");
    const RemovedFolder home{pattern};
    const auto config = home.root / ".claude";
    fs::create_directories(config);
    const auto settings_path = config / "settings.json";
    const auto original = users_settings();
    if (auto written = platform::replace_file_atomically(settings_path, original); !written)
        return fail(written.error().message);

    const platform::Environment environment(std::map<std::string, std::string>{{"HOME", home.root.string()}});
    const fs::path executable = "/opt/kestrelon/kestrelon";
    if (auto installed = claude_code::install_status_line(environment, platform::system_clock(), executable);
        !installed)
        return fail(installed.error().text);
    auto installed_text = platform::read_bounded(settings_path, 1 << 20);
    if (!installed_text)
        return fail(installed_text.error().message);
    if (auto removed = claude_code::uninstall_status_line(environment, platform::system_clock()); !removed)
        return fail(removed.error().text);

    // The settings edit alone, guarded: what install and removal do to settings.json.
    const auto installed_member = claude_code::top_level_member_text(*installed_text, "statusLine");
    const auto original_member = claude_code::top_level_member_text(original, "statusLine");
    if (!installed_member || !*installed_member || !original_member || !*original_member)
        return fail("no statusLine to edit");
    const auto guarded_edit = [&](std::string_view member) {
        auto version = platform::read_file_version(settings_path, 1 << 22);
        if (!version)
            return false;
        auto edited = claude_code::with_top_level_member_text(version->bytes(), "statusLine", member);
        return edited && platform::replace_file_version(*version, *edited).has_value();
    };

    std::vector<double> pair_times;
    std::vector<double> guarded_times;
    std::vector<double> bare_times;
    bool fine = true;
    for (int round = 0; round < rounds + 10 && fine; ++round) {
        const double pair = milliseconds_of([&] {
            fine &= claude_code::install_status_line(environment, platform::system_clock(), executable)
                        .has_value();
            fine &= claude_code::uninstall_status_line(environment, platform::system_clock()).has_value();
        });
        const double guarded = milliseconds_of([&] {
            fine &= guarded_edit(**installed_member);
            fine &= guarded_edit(**original_member);
        });
        const double bare = milliseconds_of([&] {
            fine &= platform::replace_file_atomically(settings_path, *installed_text).has_value();
            fine &= platform::replace_file_atomically(settings_path, original).has_value();
        });
        if (round < 10)
            continue;
        pair_times.push_back(pair);
        guarded_times.push_back(guarded);
        bare_times.push_back(bare);
    }
    if (!fine)
        return fail("an install, removal or replace failed");
    auto after = platform::read_bounded(settings_path, 1 << 20);
    if (!after || *after != original)
        return fail("the settings did not come back as they were");

    const double pair = median(pair_times);
    const double guarded = median(guarded_times);
    const double bare = median(bare_times);
    std::printf("%d rounds, alternating, after 10 warm-up rounds; settings.json of %zu bytes\n", rounds,
                original.size());
    std::printf("%-44s %10s\n", "two writes of settings.json", "median ms");
    std::printf("%-44s %10.3f\n", "install + uninstall (guarded)", pair);
    std::printf("%-44s %10.3f\n", "guarded settings edit alone", guarded);
    std::printf("%-44s %10.3f\n", "bare atomic replace", bare);
    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    std::printf("install + uninstall / bare replace: %.2fx (goal <= %.0fx: %s)\n", pair / bare, kGoalRatio,
                verdict(pair / bare <= kGoalRatio));
    std::printf("guarded edit alone / bare replace: %.2fx\n", guarded / bare);
    return 0;
}
