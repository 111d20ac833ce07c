#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrelon/app_update/app_update_manager.hpp"
#include "kestrelon/app_update/update_check.hpp"
#include "kestrelon/platform/process.hpp"

namespace kestrelon::app_update {

inline constexpr std::size_t kPackageByteLimit = 512u * 1024 * 1024;
inline constexpr const char* kCheckBeforeInstalling = "Check for updates before installing.";
inline constexpr const char* kNoLongerAvailable = "The signed update is no longer available.";

// What the install needs besides what a check needs.
struct UpdaterSettings {
    // The Base64 text of the release key's minisign public-key file.
    std::string public_key;
    std::chrono::milliseconds stall_timeout{30'000};
    // <XDG_DATA_HOME>/kestrelon; nothing when it cannot be known.
    std::optional<std::filesystem::path> install_root;
    std::filesystem::path running_executable;
    platform::ProcessRunner* runner = nullptr;
    // How long the unpacked program may take to answer --version before it is ended.
    std::chrono::milliseconds version_check_deadline{10'000};
};

// The Content-Length as the progress shows it: an unsigned decimal that fits 64 bits, optionally led
// by one "+", of visible ASCII only; anything else is nothing.
std::optional<std::uint64_t> announced_length(const std::optional<std::string>& header);

// The install: "update_available" is required and left for "downloading" in one hold of the lock;
// the signed package is found again in a fresh manifest, downloaded with one event per piece,
// checked against the manifest's SHA-256 and the release key, unpacked (within unpacked_byte_cap),
// asked for its version (the manifest's, build metadata aside, within the deadline), moved
// to versions/<version> and made current. Success means: restart into current. Every failure after
// the first step is recorded with set_update_error and leaves current and the installed versions as
// they were.
std::expected<void, std::string> install_app_update(AppUpdateManager& manager,
                                                    const UpdateCheckContext& check,
                                                    const UpdaterSettings& settings);

}  // namespace kestrelon::app_update
