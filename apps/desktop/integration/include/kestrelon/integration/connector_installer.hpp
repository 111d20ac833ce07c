#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrelon/integration/connector_runner.hpp"
#include "kestrelon/integration/stored_integration.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/http_client.hpp"

// The maker's installer script: its download and signature check, the private file it is run
// from, and the command lines that run it. Every value the script needs (paths, endpoint, X-Token,
// tags, version) travels in the child's environment, never inside a command text, so the command
// is the same for every user and nothing in it needs quoting.
namespace kestrelon::integration {

// The largest installer script we take, and its signature file.
inline constexpr std::size_t kLargestConnectorInstaller = 1'048'576;
inline constexpr std::size_t kLargestInstallerSignature = 4096;
// The whole download of each of the two files.
inline constexpr std::chrono::seconds kInstallerDownloadTimeout{30};
// The installer asks before it changes anything; it gets its "yes" on standard input.
inline constexpr std::string_view kInstallerAnswer = "Y\r\n";
inline constexpr std::chrono::seconds kInstallerDeadline{180};

// Where the installer comes from and whom it must be signed by. The base is the https address of
// the maker's download host with the path "/qor-agent-connector", a setting of the build; the key
// is the Base64 text of a minisign public-key file, compiled_connector_installer_key() in the
// program. Tests hand in a loopback server's address, a throwaway key and a client that trusts the
// server's CA.
struct ConnectorDownload {
    std::string base_url;
    std::string public_key;
    platform::HttpClientFactory http_clients;
};

// The Base64 text of packaging/connector-installer-signing.pub, compiled in.
std::string compiled_connector_installer_key();

// The saved connection a full install hands the Connector.
struct ConnectorInstallRequest {
    std::filesystem::path config_dir;
    StoredIntegration settings;  // endpoint, userId and userName are read
    std::string credential_text;
};

// The Windows form. The script file's name: "qor-agent-connector-install-<pid>-<Unix ns>.ps1" in
// `temporary_folder`; nothing is created.
std::filesystem::path temporary_installer_path(const std::filesystem::path& temporary_folder,
                                               std::uint64_t process_id, std::uint64_t unix_nanoseconds);

// powershell.exe running `script_text` with KESTRELON_INSTALLER_PATH, KESTRELON_INSTALL_DIR and
// KESTRELON_DOWNLOAD_BASE_URL set.
ConnectorCommand connector_powershell_command(const std::filesystem::path& installer_path,
                                              const std::filesystem::path& install_dir,
                                              std::string_view download_base_url,
                                              std::string_view script_text);
ConnectorCommand connector_install_command(const ConnectorInstallRequest& request,
                                           const std::filesystem::path& installer_path,
                                           const std::filesystem::path& install_dir,
                                           std::string_view download_base_url);
ConnectorCommand connector_update_command(std::string_view target_version,
                                          const std::filesystem::path& installer_path,
                                          const std::filesystem::path& install_dir,
                                          std::string_view download_base_url);

// The Linux form, used at run time: "/bin/sh <installer_path>" with the same environment as the
// Windows commands. The script reads KESTRELON_TARGET_VERSION being set as the update's
// binary-only install.
ConnectorCommand connector_shell_install_command(const ConnectorInstallRequest& request,
                                                 const std::filesystem::path& installer_path,
                                                 const std::filesystem::path& install_dir,
                                                 std::string_view download_base_url);
ConnectorCommand connector_shell_update_command(std::string_view target_version,
                                                const std::filesystem::path& installer_path,
                                                const std::filesystem::path& install_dir,
                                                std::string_view download_base_url);

// The verified script, install.sh in a private folder of its own (0700) made under the system's
// temporary folder; the file is 0600. The folder goes, with everything in it, when the object
// does, whatever happened in between (a failure to remove it is ignored).
class InstallerFile {
public:
    InstallerFile(InstallerFile&& other) noexcept;
    InstallerFile& operator=(InstallerFile&&) = delete;
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;
    ~InstallerFile();

    const std::filesystem::path& path() const { return path_; }

private:
    friend class InstallerFolder;
    InstallerFile(std::filesystem::path folder, std::filesystem::path path);
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

// TMPDIR when it names an absolute folder, else /tmp.
std::filesystem::path system_temporary_folder(const platform::Environment& environment);

// Downloads install.sh and install.sh.minisig from the download base over https (redirects only
// to https on the same host and port), writes the script into a new private folder under
// `temporary_folder` and checks its signature there. A script that fails the check is deleted and
// never run. Every failure is one English sentence and leaves nothing behind.
std::expected<InstallerFile, std::string> fetch_connector_installer(
    const ConnectorDownload& download, const std::filesystem::path& temporary_folder);

// Writes `script` into a new private folder under `temporary_folder` and checks it there against
// `signature` (the text of its .minisig file) and `public_key` (Base64, as ConnectorDownload holds
// it). A script that fails the check is deleted with its folder.
std::expected<InstallerFile, std::string> write_verified_installer(
    std::string_view script, std::string_view signature, std::string_view public_key,
    const std::filesystem::path& temporary_folder);

// Runs an installer command through the Connector runner with the answer "Y\r\n" and 180 seconds.
std::expected<CommandOutput, std::string> run_connector_installer(ConnectorHost& host,
                                                                  const ConnectorCommand& command);

// "The installer completed without creating qor-agent-connector.exe."
std::string installer_left_no_connector();

}  // namespace kestrelon::integration
