#include "kestrelon/integration/integration_disconnect.hpp"

#include <cerrno>

#include <unistd.h>

#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/platform/system_error.hpp"

namespace kestrelon::integration {

namespace {

// The settings file is ours and may already be gone; a folder in its place is not ours to remove.
std::expected<void, std::string> delete_settings_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return {};
    return std::unexpected(platform::path_error(path, "delete", errno).message);
}

}  // namespace

std::expected<IntegrationStatus, std::string> integration_disconnect(ServiceIntegration& integration) {
    // A broken state lock stops the disconnect before anything is deleted.
    if (auto settings = integration.copy_settings(); !settings)
        return std::unexpected(settings.error());
    if (auto deleted = integration.credentials.delete_x_token(); !deleted)
        return std::unexpected(deleted.error());
    if (auto deleted = delete_settings_file(integration.paths.state_path); !deleted)
        return std::unexpected(deleted.error());
    // Nothing is saved: the file is gone, and the next start reads the defaults.
    if (auto reset = integration.with_settings([](StoredIntegration& settings) { settings = {}; }); !reset)
        return std::unexpected(reset.error());
    return refresh_integration_status(integration);
}

}  // namespace kestrelon::integration
