/*
 * Decides whether the running program belongs to the per-user install, switches that install to
 * another version and clears out old ones. The check and the switch share one link form, the
 * relative versions/<version>: switch_current writes it and self_update_layout compares it
 * unresolved, so a link holding an absolute path is refused. Failed checks and switches come back
 * as text, while pruning reports nothing.
 */
#include "kestrelon/app_update/install_layout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "kestrelon/platform/unique_fd.hpp"

namespace kestrelon::app_update {

namespace fs = std::filesystem;

std::optional<fs::path> default_install_root(const platform::Environment& environment) {
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
    if (auto data = environment.get_non_empty("XDG_DATA_HOME"); data && fs::path(*data).is_absolute())
        return fs::path(*data) / "kestrelon";
    // HOME must be absolute too, since a relative root would change with the working directory.
    if (auto home = environment.get_non_empty("HOME"); home && fs::path(*home).is_absolute())
        return fs::path(*home) / ".local" / "share" / "kestrelon";
    return std::nullopt;
}

std::expected<InstallLayout, std::string> self_update_layout(const fs::path& root,
                                                             const fs::path& running_executable) {
    std::error_code error;
    const fs::path versions = fs::weakly_canonical(root / "versions", error);
    // Resolves links, so a program started through current/bin/kestrelon is compared by its real
    // place under versions/.
    const fs::path executable = fs::weakly_canonical(running_executable, error);
    if (error)
        return std::unexpected("the running program's path cannot be resolved: " + error.message());
    // <versions>/<v>/bin/kestrelon
    const fs::path version_folder = executable.parent_path().parent_path();
    if (executable.filename() != "kestrelon" || executable.parent_path().filename() != "bin" ||
        version_folder.parent_path() != versions)
        return std::unexpected("this copy of Kestrelon was not installed into " + root.string() +
                               " (it runs from " + running_executable.string() + ")");
    const fs::path link = fs::read_symlink(root / "current", error);
    if (error)
        return std::unexpected(root.string() + "/current is not a link to the installed version");
    if (link != fs::path("versions") / version_folder.filename())
        return std::unexpected(root.string() + "/current does not name the running version");
    // switch_current creates and renames links directly in the root, which needs write access to
    // that folder.
    if (::access(root.c_str(), W_OK) != 0)
        return std::unexpected(root.string() + " is not writable: " + std::strerror(errno));
    return InstallLayout{root};
}

std::expected<void, std::string> switch_current(const InstallLayout& layout, const std::string& version) {
    std::random_device random;
    // symlink fails on a name that exists, so the random suffix makes a clash with a link left by
    // an interrupted switch unlikely.
    const fs::path temporary = layout.root / (".current-" + std::to_string(random()));
    // Nothing here checks that the version's folder exists; it must be in place before the call.
    const std::string target = "versions/" + version;
    if (::symlink(target.c_str(), temporary.c_str()) != 0)
        return std::unexpected("could not make the new current link: " + std::string(std::strerror(errno)));
    if (::rename(temporary.c_str(), layout.current().c_str()) != 0) {
        // unlink may overwrite errno, so the reason for the failed rename is kept first.
        const int saved = errno;
        ::unlink(temporary.c_str());
        return std::unexpected("could not switch current: " + std::string(std::strerror(saved)));
    }
    const platform::UniqueFd folder(::open(layout.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened or flushed is no error, because the new link is already in
    // effect.
    if (folder)
        ::fsync(folder.get());
    return {};
}

void prune_versions(const InstallLayout& layout, const std::string& keep_current,
                    const std::string& keep_previous) {
    std::error_code error;
    // A versions folder that cannot be opened gives an empty loop, and a failed removal does not
    // keep the remaining folders from being tried.
    for (const auto& entry : fs::directory_iterator(layout.versions(), error)) {
        const std::string name = entry.path().filename().string();
        // Names are compared as exact text, so 1.4.0 does not keep a folder called 1.4.0+5.
        if (name == keep_current || name == keep_previous)
            continue;
        fs::remove_all(entry.path(), error);
    }
}

}  // namespace kestrelon::app_update
