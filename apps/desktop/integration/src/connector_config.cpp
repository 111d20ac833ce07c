#include "kestrelon/integration/connector_config.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/system_error.hpp"
#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::integration {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The Connector's file is small; a larger one is not a configuration we should rewrite.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

constexpr std::string_view kDeviceTokenHeader = "X-Kestrelon-Token";

enum class Kind { Missing, File, Link, Other };

std::expected<Kind, std::string> kind_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Kind::Missing;
        return std::unexpected(platform::path_error(path, "inspect", errno).message);
    }
    if (S_ISLNK(status.st_mode))
        return Kind::Link;
    return S_ISREG(status.st_mode) ? Kind::File : Kind::Other;
}

bool is_token_header(std::string_view name) {
    return platform::ascii::iequals(name, kDeviceTokenHeader) || platform::ascii::iequals(name, "X-Token");
}

std::expected<void, std::string> delete_if_present(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return {};
    return std::unexpected(platform::path_error(path, "delete", errno).message);
}

std::string link_refusal(const fs::path& path) {
    return "The Connector configuration " + path.string() +
           " is a symbolic link; it was left unchanged. Replace it with the file itself.";
}

}  // namespace

std::string invalid_connector_config_error() {
    return "Invalid Connector configuration.";
}

std::expected<std::string, std::string> connector_config_with_tokens(std::string_view bytes,
                                                                     const IntegrationTokens& tokens) {
    // The JSON library would skip a byte-order mark; the Connector's own reader may not, so a file
    // that starts with one is not taken for its configuration.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(invalid_connector_config_error());
    auto root = usage::parse_outside_json(bytes);
    if (!root)
        return std::unexpected(invalid_connector_config_error());
    if (root->is_null())
        *root = json::object();
    if (!root->is_object())
        return std::unexpected(invalid_connector_config_error());
    json headers = json::object();
    if (const auto found = root->find("headers"); found != root->end() && found->is_object())
        for (const auto& [name, value] : found->items())
            if (!is_token_header(name))
                headers[name] = value;
    if (tokens.device_token)
        headers[std::string(kDeviceTokenHeader)] = *tokens.device_token;
    (*root)["headers"] = std::move(headers);
    (*root)["x_token"] = tokens.x_token;
    try {
        return root->dump();
    } catch (const json::exception&) {
        return std::unexpected(invalid_connector_config_error());
    }
}

std::expected<void, std::string> update_connector_credentials(const ServiceIntegration& integration,
                                                              std::string_view credential_text) {
    if (!integration.paths.connector_config_path)
        return {};
    const fs::path& path = *integration.paths.connector_config_path;
    const auto kind = kind_of(path);
    // A file we cannot even look at counts as absent, as a folder in its place does.
    if (!kind || *kind == Kind::Missing || *kind == Kind::Other)
        return {};
    if (*kind == Kind::Link)
        return std::unexpected(link_refusal(path));
    auto tokens = parse_integration_credential(credential_text);
    if (!tokens)
        return std::unexpected(std::move(tokens.error()));
    const auto bytes = platform::read_bounded(path, kMaxConfigBytes);
    if (!bytes)
        return std::unexpected("Cannot read Connector configuration.");
    auto rewritten = connector_config_with_tokens(*bytes, *tokens);
    if (!rewritten)
        return std::unexpected(std::move(rewritten.error()));
    // Replaced as one step: a crash part-way must not leave the Connector a cut-off file, and the
    // token must never sit in a file others can read, even one that was 0644 before.
    if (!platform::replace_private_file_atomically(path, *rewritten))
        return std::unexpected("Cannot update Connector credentials.");
    return {};
}

std::expected<void, std::string> restore_connector_configuration(const IntegrationPaths& paths) {
    const auto backup = kind_of(paths.connector_config_backup_path);
    if (!backup)
        return std::unexpected(backup.error());
    const auto marker = kind_of(paths.connector_config_absent_marker);
    if (!marker)
        return std::unexpected(marker.error());
    if (*backup != Kind::File && *marker != Kind::File)
        return {};
    if (!paths.connector_config_path)
        return std::unexpected("The Connector configuration path is invalid.");
    const fs::path& config = *paths.connector_config_path;
    if (*backup == Kind::File) {
        const auto saved = platform::read_bounded(paths.connector_config_backup_path, kMaxConfigBytes);
        if (!saved)
            return std::unexpected(saved.error().message);
        if (auto made = make_private_folders(config.parent_path()); !made)
            return made;
        // A link in the configuration's place is ours to drop, not a way to write elsewhere.
        if (auto current = kind_of(config); current && *current == Kind::Link)
            if (auto deleted = delete_if_present(config); !deleted)
                return deleted;
        // The user's file comes back as one step, so a failure leaves the backup to try again.
        if (auto restored = platform::replace_private_file_atomically(config, *saved); !restored)
            return std::unexpected(restored.error().message);
    } else if (auto deleted = delete_if_present(config); !deleted) {
        return deleted;
    }
    if (auto deleted = delete_if_present(paths.connector_config_backup_path); !deleted)
        return deleted;
    return delete_if_present(paths.connector_config_absent_marker);
}

std::expected<void, std::string> make_private_folders(const fs::path& folder) {
    if (folder.empty())
        return {};
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0)
        return {};
    if (auto parent = make_private_folders(folder.parent_path()); !parent)
        return parent;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(platform::path_error(folder, "create", errno).message);
    return {};
}

}  // namespace kestrelon::integration
