/*
 * Obtains the Connector's install script, checks its signature, and builds and runs the commands
 * that install or update the Connector. fetch_connector_installer downloads script and signature
 * into memory; write_verified_installer puts the script in a private folder and verifies it there,
 * and the InstallerFile it returns owns that folder. The command builders turn the script's path,
 * and for an install the saved connection, into a program, arguments and environment variables. A
 * command holds the path alone, so the InstallerFile must live until run_connector_installer
 * returns.
 */
#include "kestrelon/integration/connector_installer.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "connector_installer_key.hpp"
#include "kestrelon/app_update/minisign.hpp"
#include "kestrelon/integration/integration_credentials.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "web_url.hpp"

namespace kestrelon::integration {
namespace {

namespace fs = std::filesystem;

// Values are read from the environment inside PowerShell and not pasted into this text, so a quote
// or semicolon in a user name stays data and the X-Token does not show among the arguments. With
// user_id=42 and user_name=Ana the tags come out as user_id=42, user_name=Ana, env=prod.
constexpr std::string_view kInstallScriptText =
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = "
    "[Console]::OutputEncoding; $tags = @($env:KESTRELON_USER_NAME_TAG, 'env=prod'); if "
    "($env:KESTRELON_USER_ID_TAG) { $tags = @($env:KESTRELON_USER_ID_TAG) + $tags }; & "
    "$env:KESTRELON_INSTALLER_PATH -InstallDir $env:KESTRELON_INSTALL_DIR -ConfigDir "
    "$env:KESTRELON_CONFIG_DIR "
    "-DownloadBaseUrl $env:KESTRELON_DOWNLOAD_BASE_URL -Endpoint $env:KESTRELON_ENDPOINT -XToken "
    "$env:KESTRELON_X_TOKEN -Tag $tags -NoPathUpdate";

constexpr std::string_view kUpdateScriptText =
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = "
    "[Console]::OutputEncoding; & $env:KESTRELON_INSTALLER_PATH -BinaryOnly -Version "
    "$env:KESTRELON_TARGET_VERSION -InstallDir $env:KESTRELON_INSTALL_DIR -DownloadBaseUrl "
    "$env:KESTRELON_DOWNLOAD_BASE_URL -NoPathUpdate";

// The script is handed to the shell as an argument, so its file needs no execute permission.
constexpr std::string_view kShell = "/bin/sh";

// The variables every installer run gets, whichever form.
std::vector<std::pair<std::string, std::string>> installer_environment(const fs::path& installer_path,
                                                                       const fs::path& install_dir,
                                                                       std::string_view download_base_url) {
    return {{"KESTRELON_INSTALLER_PATH", installer_path.string()},
            {"KESTRELON_INSTALL_DIR", install_dir.string()},
            {"KESTRELON_DOWNLOAD_BASE_URL", std::string(download_base_url)}};
}

// What a full install adds: the saved connection. The device token of an enrolled credential stays
// behind; a damaged credential gives no X-Token (the install refuses such a credential first).
void add_install_environment(ConnectorCommand& command, const ConnectorInstallRequest& request) {
    const auto tokens = parse_integration_credential(request.credential_text);
    const std::string_view user_id = platform::utf8::trim_white_space(request.settings.user_id);
    command.environment.emplace_back("KESTRELON_CONFIG_DIR", request.config_dir.string());
    command.environment.emplace_back("KESTRELON_ENDPOINT", request.settings.endpoint);
    command.environment.emplace_back("KESTRELON_X_TOKEN", tokens ? tokens->x_token : std::string());
    // The variable is set even without a user id: blanks alone trim to nothing and give an empty
    // value, which the if in kInstallScriptText skips. Without this test a bare user_id= would be
    // sent as a tag.
    command.environment.emplace_back("KESTRELON_USER_ID_TAG",
                                     user_id.empty() ? std::string() : "user_id=" + std::string(user_id));
    command.environment.emplace_back("KESTRELON_USER_NAME_TAG", "user_name=" + request.settings.user_name);
}

// There is no wrapper text here that maps variables to parameters: the script's path is the sole
// argument, and everything else reaches the script through its environment.
ConnectorCommand shell_command(const fs::path& installer_path, const fs::path& install_dir,
                               std::string_view download_base_url) {
    return ConnectorCommand{
        .program = fs::path(kShell),
        .arguments = {installer_path.string()},
        .environment = installer_environment(installer_path, install_dir, download_base_url)};
}

// GET `url` with at most `cap` bytes of body: the body, or one of the download's sentences, which
// name the file as `what` does ("Connector installer").
std::expected<std::string, std::string> download_bounded(const platform::HttpClientFactory& http_clients,
                                                         const std::string& url, std::size_t cap,
                                                         std::string_view file_name) {
    const std::string what(file_name);
    auto client = http_clients(platform::HttpClientOptions{.total_timeout = kInstallerDownloadTimeout,
                                                           .redirects = platform::RedirectPolicy::SameOrigin,
                                                           .body_cap = cap});
    if (!client)
        return std::unexpected(std::move(client.error().message));
    std::string body;
    // Tells a failure before the body from one part-way through it, which decides the wording of
    // the errors below.
    bool body_started = false;
    auto response = (*client)->stream(platform::HttpRequest{.url = url},
                                      [&](const platform::HttpResponse&, std::string_view chunk) {
                                          body_started = true;
                                          body.append(chunk);
                                          return true;
                                      });
    if (!response) {
        const auto& error = response.error();
        // The status goes first because an error page can also break the size limit: a 404 with a
        // body over the cap is reported as HTTP 404, not as too large. A status of 200 to 299
        // falls through to the other causes.
        if (error.status && (*error.status < 200 || *error.status > 299))
            return std::unexpected(what + " download returned HTTP " + std::to_string(*error.status) + ".");
        // libcurl refuses a declared length above the cap before it hands over any of the body.
        if (error.kind == platform::HttpErrorKind::TooLarge)
            return std::unexpected(body_started ? "The " + what + " is empty or unexpectedly large."
                                                : "The " + what + " is unexpectedly large.");
        if (body_started)
            return std::unexpected("Could not read the " + what + ": " + error.message);
        return std::unexpected("Could not download the " + what + ": " + error.message);
    }
    if (response->status < 200 || response->status > 299)
        return std::unexpected(what + " download returned HTTP " + std::to_string(response->status) + ".");
    // A 200 with no body is a failure too; an empty script would otherwise go on to be written and
    // checked.
    if (body.empty() || body.size() > cap)
        return std::unexpected("The " + what + " is empty or unexpectedly large.");
    return body;
}

}  // namespace

// The private folder an installer file lives in, removed with it.
class InstallerFolder {
public:
    static std::expected<InstallerFile, std::string> write(const fs::path& temporary_folder,
                                                           std::string_view script) {
        std::string pattern = (temporary_folder / "qor-agent-connector-install-XXXXXX").string();
        // mkdtemp replaces the six X in place, so from here on pattern holds the real folder's
        // name. It creates the folder with mode 0700, open to this user alone.
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected("Could not create a private folder for the Connector installer in " +
                                   temporary_folder.string() + ": " + std::strerror(errno));
        // Built before the script is written, so that a failed write removes the folder again when
        // this object goes out of scope.
        InstallerFile file(pattern, fs::path(pattern) / "install.sh");
        if (auto written = platform::create_private_file(file.path(), script); !written)
            return std::unexpected(std::move(written.error().message));
        return file;
    }
};

// Takes over the folder: the destructor deletes it with everything in it, so it must be one made
// for this object alone.
InstallerFile::InstallerFile(fs::path folder, fs::path path)
    : folder_(std::move(folder)), path_(std::move(path)) {}

// The source must end up with an empty folder_, because that is how the destructor knows it owns
// nothing. A plain move leaves a path's value unspecified, and the source could then delete the
// folder its new owner still needs.
InstallerFile::InstallerFile(InstallerFile&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), path_(std::exchange(other.path_, {})) {}

InstallerFile::~InstallerFile() {
    if (folder_.empty())
        return;
    // The overload with an error code is used because a destructor must not throw; a folder that
    // cannot be removed stays behind unreported.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

std::string compiled_connector_installer_key() {
    return app_update::minisign_file_base64(kConnectorInstallerKeyFileText);
}

// Composes a name and creates nothing. Process id 42 and time 1000 give
// qor-agent-connector-install-42-1000.ps1. InstallerFolder does not use it and gets its folder
// name from mkdtemp.
fs::path temporary_installer_path(const fs::path& temporary_folder, std::uint64_t process_id,
                                  std::uint64_t unix_nanoseconds) {
    return temporary_folder / ("qor-agent-connector-install-" + std::to_string(process_id) + "-" +
                               std::to_string(unix_nanoseconds) + ".ps1");
}

// The script text must stay last, since PowerShell takes all that follows -Command as the command.
// The Bypass policy holds for this process alone; without it the machine's policy could refuse to
// run a .ps1 file.
ConnectorCommand connector_powershell_command(const fs::path& installer_path, const fs::path& install_dir,
                                              std::string_view download_base_url,
                                              std::string_view script_text) {
    return ConnectorCommand{
        .program = "powershell.exe",
        .arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                      "-ExecutionPolicy", "Bypass", "-Command", std::string(script_text)},
        .environment = installer_environment(installer_path, install_dir, download_base_url)};
}

ConnectorCommand connector_install_command(const ConnectorInstallRequest& request,
                                           const fs::path& installer_path, const fs::path& install_dir,
                                           std::string_view download_base_url) {
    auto command =
        connector_powershell_command(installer_path, install_dir, download_base_url, kInstallScriptText);
    add_install_environment(command, request);
    return command;
}

ConnectorCommand connector_update_command(std::string_view target_version, const fs::path& installer_path,
                                          const fs::path& install_dir, std::string_view download_base_url) {
    auto command =
        connector_powershell_command(installer_path, install_dir, download_base_url, kUpdateScriptText);
    command.environment.emplace_back("KESTRELON_TARGET_VERSION", std::string(target_version));
    return command;
}

ConnectorCommand connector_shell_install_command(const ConnectorInstallRequest& request,
                                                 const fs::path& installer_path, const fs::path& install_dir,
                                                 std::string_view download_base_url) {
    auto command = shell_command(installer_path, install_dir, download_base_url);
    add_install_environment(command, request);
    return command;
}

// Nothing on the command line tells an update from an install: KESTRELON_TARGET_VERSION is set
// here, and the variables of the saved connection are absent.
ConnectorCommand connector_shell_update_command(std::string_view target_version,
                                                const fs::path& installer_path, const fs::path& install_dir,
                                                std::string_view download_base_url) {
    auto command = shell_command(installer_path, install_dir, download_base_url);
    command.environment.emplace_back("KESTRELON_TARGET_VERSION", std::string(target_version));
    return command;
}

// A relative TMPDIR is passed over, because its meaning would change with the working directory:
// tmp/x gives /tmp, while /var/x is used as it is.
fs::path system_temporary_folder(const platform::Environment& environment) {
    if (auto folder = environment.get_non_empty("TMPDIR"); folder && fs::path(*folder).is_absolute())
        return *folder;
    return "/tmp";
}

std::expected<InstallerFile, std::string> fetch_connector_installer(const ConnectorDownload& download,
                                                                    const fs::path& temporary_folder) {
    // The script runs with the user's X-Token in its environment: it comes over https or not at all.
    const auto base = parse_web_url(download.base_url);
    // A query or fragment is refused because the file names are appended to the base as text and
    // would end up inside it.
    if (!base || base->scheme != "https" || !base->host || base->has_credentials() || base->query ||
        base->fragment)
        return std::unexpected(std::string("The Connector download address is not an https address."));
    const std::string base_url = download.base_url;
    // Neither download touches the disk until both have arrived. A base path of /dl gives
    // /dl/install.sh and /dl/install.sh.minisig.
    auto script = download_bounded(download.http_clients, base_url + "/install.sh",
                                   kLargestConnectorInstaller, "Connector installer");
    if (!script)
        return std::unexpected(std::move(script.error()));
    auto signature = download_bounded(download.http_clients, base_url + "/install.sh.minisig",
                                      kLargestInstallerSignature, "Connector installer signature");
    if (!signature)
        return std::unexpected(std::move(signature.error()));

    return write_verified_installer(*script, *signature, download.public_key, temporary_folder);
}

std::expected<InstallerFile, std::string> write_verified_installer(std::string_view script,
                                                                   std::string_view signature,
                                                                   std::string_view public_key,
                                                                   const fs::path& temporary_folder) {
    // The signature is checked on the file as written, so what is run is what was checked; the
    // folder is ours alone, so nobody can swap the file in between.
    auto file = InstallerFolder::write(temporary_folder, script);
    if (!file)
        return std::unexpected(std::move(file.error()));
    // On failure the return ends the life of file, and its destructor carries out the deletion the
    // message speaks of.
    if (auto verified = app_update::verify_minisign_file(file->path(), public_key,
                                                         app_update::minisign_file_base64(signature));
        !verified)
        return std::unexpected(
            "The Connector installer is not signed by the Connector's publisher, so it was deleted and not "
            "run: " +
            verified.error());
    // Moves ownership of the folder to the caller; the InstallerFile left behind has an empty
    // folder_, so its destructor does not remove the script just handed out.
    return std::move(*file);
}

std::expected<CommandOutput, std::string> run_connector_installer(ConnectorHost& host,
                                                                  const ConnectorCommand& command) {
    return run_connector(host, command, kInstallerAnswer, kInstallerDeadline);
}

// Builds the sentence alone: run_connector_installer does not itself look for the program, so that
// check belongs to whoever uses this text.
std::string installer_left_no_connector() {
    return "The installer completed without creating qor-agent-connector.exe.";
}

}  // namespace kestrelon::integration
