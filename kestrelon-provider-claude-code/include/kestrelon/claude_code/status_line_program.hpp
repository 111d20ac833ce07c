#pragma once

#include <filesystem>

#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/usage/provider_error.hpp"

namespace kestrelon::claude_code {

// The program our status-line entry names, for a program running from `running`. An installed copy
// runs from <root>/versions/<version>/bin/kestrelon, a folder the updater removes two updates later;
// its entry names <root>/current/bin/kestrelon instead, which the updater keeps pointing at the
// installed version. Any other copy (a build tree, say) is named by its real path.
std::filesystem::path status_line_program(const std::filesystem::path& running);

// At start, when automatic enabling is not tried (the Claude CLI was not found): our entry, when
// there is one, is brought to name the program as status_line_program gives it, so that an entry
// naming a version folder that an update removed starts the program again. A foreign entry or none
// is left alone.
usage::ProviderResult<void> refresh_status_line_program(const platform::Environment& environment,
                                                        const platform::Clock& clock,
                                                        const std::filesystem::path& executable);

}  // namespace kestrelon::claude_code
