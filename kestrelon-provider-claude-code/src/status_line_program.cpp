#include "kestrelon/claude_code/status_line_program.hpp"

#include <unistd.h>

#include <system_error>

#include "kestrelon/claude_code/status_line_install.hpp"
#include "kestrelon/claude_code/status_line_status.hpp"

namespace kestrelon::claude_code {

namespace fs = std::filesystem;

namespace {

// <root>/current/bin/<name> for a program at <root>/versions/<version>/bin/<name>, when current is a
// link that leads to a program of the same install; nothing otherwise.
std::optional<fs::path> through_current(const fs::path& real) {
    const fs::path bin = real.parent_path();
    const fs::path versions = bin.parent_path().parent_path();
    if (bin.filename() != "bin" || versions.filename() != "versions")
        return std::nullopt;
    const fs::path current = versions.parent_path() / "current";
    std::error_code error;
    if (!fs::is_symlink(current, error))
        return std::nullopt;
    const fs::path stable = current / "bin" / real.filename();
    const fs::path reached = fs::canonical(stable, error);
    if (error || !fs::is_regular_file(reached, error) || ::access(reached.c_str(), X_OK) != 0)
        return std::nullopt;
    if (reached.parent_path().parent_path().parent_path() != versions)
        return std::nullopt;
    return stable;
}

}  // namespace

fs::path status_line_program(const fs::path& running) {
    std::error_code error;
    const fs::path real = fs::canonical(running, error);
    if (error)
        return running;
    return through_current(real).value_or(real);
}

usage::ProviderResult<void> refresh_status_line_program(const platform::Environment& environment,
                                                        const platform::Clock& clock,
                                                        const fs::path& executable) {
    auto status = status_line_status(environment, clock);
    if (!status)
        return std::unexpected(status.error());
    if (!status->installed)
        return {};
    // Installing over our own entry only rewrites its command, and writes nothing when that is
    // already the one it would write.
    if (auto installed = install_status_line(environment, clock, executable); !installed)
        return std::unexpected(installed.error());
    return {};
}

}  // namespace kestrelon::claude_code
