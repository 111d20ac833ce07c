#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kestrelon/platform/environment.hpp"

namespace kestrelon::app_update {

// The per-user install: <root>/versions/<version>/ holds each installed release and
// <root>/current links to the running one ("versions/<version>"); launch at login and
// ~/.local/bin/kestrelon go through current. <root>/staging/ holds downloads under way.
struct InstallLayout {
    std::filesystem::path root;

    std::filesystem::path versions() const { return root / "versions"; }
    std::filesystem::path current() const { return root / "current"; }
    std::filesystem::path staging() const { return root / "staging"; }
    std::filesystem::path current_executable() const { return current() / "bin" / "kestrelon"; }
};

// <XDG_DATA_HOME or ~/.local/share>/kestrelon; nothing when neither can be known.
std::optional<std::filesystem::path> default_install_root(const platform::Environment& environment);

// Whether this process may update itself: the running executable must be
// <root>/versions/<v>/bin/kestrelon and current must name versions/<v>. The reason otherwise (a
// build tree, a distribution package, another copy).
std::expected<InstallLayout, std::string> self_update_layout(const std::filesystem::path& root,
                                                             const std::filesystem::path& running_executable);

// Points current at versions/<version> in one step: a new link beside it renamed over it, then the
// folder flushed, so a crash leaves the old or the new link and never none.
std::expected<void, std::string> switch_current(const InstallLayout& layout, const std::string& version);

// Removes every folder in versions/ but `keep_current` and `keep_previous`.
void prune_versions(const InstallLayout& layout, const std::string& keep_current,
                    const std::string& keep_previous);

}  // namespace kestrelon::app_update
