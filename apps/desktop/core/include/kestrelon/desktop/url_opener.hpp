#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/process.hpp"

namespace kestrelon::desktop {

// Opens links in the user's browser or mail program with xdg-open (found on PATH), through the
// platform runner. Only "https:" and "mailto:" links are opened; anything else is refused, so no
// page text can make us start a local program or open a file. The child is not waited for: a
// detached thread reaps it.
class UrlOpener {
public:
    UrlOpener(platform::ProcessRunner& runner, platform::Environment environment);

    // An error text when the link is refused or xdg-open cannot be started.
    std::expected<void, std::string> open(std::string_view url);

    static bool is_allowed_url(std::string_view url);

private:
    platform::ProcessRunner& runner_;
    platform::Environment environment_;
};

}  // namespace kestrelon::desktop
