#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrelon::app_update {

// One package of a release, the value of one entry of "artifacts".
struct UpdateArtifact {
    std::string url;
    std::string sha256;
    std::string format;
    bool operator==(const UpdateArtifact&) const = default;
};

// The release manifest as the program reads it. The same document carries the updater's own
// fields ("platforms"), which read_signed_package reads.
struct UpdateManifest {
    std::uint32_t schema_version = 0;
    std::string version;
    std::string build_number;
    std::optional<std::string> published_at;
    std::string notes;
    std::string notes_zh_cn;
    std::map<std::string, UpdateArtifact> artifacts;
    // The whole document, for the updater's fields.
    nlohmann::json document;
};

// Reads the manifest with the shared record reader's strict reading: one JSON object, optionally surrounded by JSON white space (a byte-order
// mark is refused). Unknown keys are skipped; a known key given twice, a missing required key or a
// value of the wrong JSON type is refused with a description that names "struct UpdateManifest" or
// "struct UpdateArtifact". A platform key given twice in "artifacts" keeps the later entry.
std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view bytes);

enum class UpdatePlatform { Windows, Linux };

// "linux-x86_64", "windows-x86_64": the platform word and the processor architecture.
std::string update_platform_key(UpdatePlatform platform, std::string_view architecture);

// The key of this build: "linux-" and the architecture it was compiled for.
std::string running_platform_key();

// The package for `platform_key`, or "The update manifest has no package for <key>."
std::expected<UpdateArtifact, std::string> select_update_artifact(const UpdateManifest& manifest,
                                                                  std::string_view platform_key);

// Form checks of a package description, in order: an absolute URL, https, a SHA-256 of 64
// hexadecimal digits, then the platform's package format.
std::expected<void, std::string> validate_update_artifact(const UpdateArtifact& artifact,
                                                          UpdatePlatform platform = UpdatePlatform::Linux);

// The package format rule alone. Windows takes "nsis" ("Unsupported Windows update format: X."),
// Linux a gzip-compressed tar archive "tar.gz" ("Unsupported Linux update format: X.").
std::expected<void, std::string> check_update_format(std::string_view format, UpdatePlatform platform);

// The updater's description of the signed package for `platform_key`: "platforms".<key> with its
// "url" and "signature" (the Base64 text of the package's minisign signature file).
struct SignedPackage {
    std::string url;
    std::string signature;
};
std::expected<SignedPackage, std::string> read_signed_package(const UpdateManifest& manifest,
                                                              std::string_view platform_key);

}  // namespace kestrelon::app_update
