#include "kestrelon/desktop/url_opener.hpp"

#include <unistd.h>

#include <thread>

#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/path_list.hpp"

namespace kestrelon::desktop {

namespace {

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && platform::ascii::iequals(text.substr(0, prefix.size()), prefix);
}

std::optional<std::filesystem::path> find_on_path(const platform::Environment& environment,
                                                  std::string_view program) {
    const std::string path_value = environment.get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    for (const std::string& folder : platform::split_path_list(path_value)) {
        // An empty or relative entry would name a file below whatever folder we run in.
        if (folder.empty() || folder.front() != '/')
            continue;
        const std::filesystem::path candidate = std::filesystem::path(folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

}  // namespace

UrlOpener::UrlOpener(platform::ProcessRunner& runner, platform::Environment environment)
    : runner_(runner), environment_(std::move(environment)) {}

bool UrlOpener::is_allowed_url(std::string_view url) {
    // The link goes to xdg-open as one argument; a leading "-" could not be an option anyway after
    // these schemes, and control characters have no place in a link.
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    }
    return (starts_with_ascii_ci(url, "https://") && url.size() > 8) ||
           (starts_with_ascii_ci(url, "mailto:") && url.size() > 7);
}

std::expected<void, std::string> UrlOpener::open(std::string_view url) {
    if (!is_allowed_url(url))
        return std::unexpected(std::string("Only https: and mailto: links can be opened."));
    const auto program = find_on_path(environment_, "xdg-open");
    if (!program)
        return std::unexpected(std::string("xdg-open was not found on PATH"));
    platform::ProcessSpec launch{.program = *program, .arguments = {std::string(url)}};
    auto child = runner_.spawn(launch);
    if (!child)
        return std::unexpected(child.error().message);
    // Nobody waits for the browser or mail program: a thread of its own reaps xdg-open when it
    // ends. A reaped child's group is never signalled, so a browser it left running stays open.
    std::thread([owned = std::move(*child)]() mutable {
        for (;;) {
            auto ended = owned->wait_for(std::chrono::hours(1));
            if (!ended || *ended)
                break;
        }
    }).detach();
    return {};
}

}  // namespace kestrelon::desktop
