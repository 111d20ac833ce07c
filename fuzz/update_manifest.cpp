// A release manifest as the update check and the updater read it: the manifest itself, the package
// of each platform with its form checks, the signed package the updater takes, and the version.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "kestrelon/app_update/release_manifest.hpp"
#include "kestrelon/app_update/update_version.hpp"

using namespace kestrelon::app_update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto manifest = parse_update_manifest(kestrelon::fuzz::as_text(data, size));
    if (!manifest)
        return 0;
    (void)parse_update_version(manifest->version);
    for (const auto& [key, artifact] : manifest->artifacts) {
        (void)validate_update_artifact(artifact, UpdatePlatform::Linux);
        (void)validate_update_artifact(artifact, UpdatePlatform::Windows);
        (void)read_signed_package(*manifest, key);
    }
    for (const auto& key : {running_platform_key(), update_platform_key(UpdatePlatform::Windows, "x86_64")}) {
        (void)select_update_artifact(*manifest, key);
        (void)read_signed_package(*manifest, key);
    }
    return 0;
}
