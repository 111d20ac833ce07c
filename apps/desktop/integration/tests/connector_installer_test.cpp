/*
 * Checks the two halves of installing the Connector: building the command that runs an installer
 * script, and downloading that script with its signature. The command tests pin exact arguments
 * and environment, because request values travel in environment variables while the command text
 * stays fixed. The download tests talk to a loopback host: the fixture's constructor publishes a
 * signed script, a test may then change the routes, and fetch_connector_installer must give either
 * a private file that goes with its owner or an error sentence and an empty temporary folder.
 */
#include "kestrelon/integration/connector_installer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "kestrelon/app_update/minisign.hpp"
#include "kestrelon/test_support/loopback_http_server.hpp"
#include "kestrelon/test_support/temp_dir.hpp"
#include "signed_installer_host.hpp"

using namespace kestrelon::integration;
using kestrelon::app_update::testing::MinisignKeyPair;
using kestrelon::test_support::LoopbackResponse;
using kestrelon::test_support::read_text;
using kestrelon::test_support::TempDir;

namespace {

namespace fs = std::filesystem;

using Environment = std::vector<std::pair<std::string, std::string>>;

// Walks the whole list and does not stop at the first match, so a variable set twice fails the
// test. nullopt means not set, which differs from set to the empty text: the blank user id test
// needs "" and the update test needs nullopt.
std::optional<std::string> variable(const ConnectorCommand& command, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [key, value] : command.environment) {
        if (key == name) {
            EXPECT_FALSE(found) << name << " is set twice";
            found = value;
        }
    }
    return found;
}

// An enrolled credential carries two tokens in one JSON text. The install command may hand on the
// xToken value alone, here kxtok_abc.
const std::string kEnrolledCredential =
    R"({"deviceToken":"kdevt_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","xToken":"kxtok_abc"})";

// The values hold spaces, quotes and a semicolon, which a shell would split or interpret if they
// were pasted into a command text.
ConnectorInstallRequest install_request() {
    return ConnectorInstallRequest{.config_dir = "/home/a b/.qor-agent-connector",
                                   .settings = StoredIntegration{.endpoint = "https://Ingest.example:443/a;b",
                                                                 .user_id = " 42 ",
                                                                 .user_name = " Ada 'L' "},
                                   .credential_text = kEnrolledCredential};
}

TEST(ConnectorPowerShellCommand, RunsTheFixedInstallTextWithEveryValueInTheEnvironment) {
    const auto command = connector_install_command(install_request(), "C:/T/i.ps1",
                                                   "C:/app/connector/current/bin", "https://dl/q");
    EXPECT_EQ(command.program, "powershell.exe");
    // The text after -Command refers to values by variable name, so a quote or semicolon inside a
    // value is not parsed as PowerShell. The encoding is set first, so that it is in force before
    // the installer writes anything. The id tag goes in front of the list when it is not empty;
    // for this request -Tag receives user_id=42, then the user name tag, then env=prod.
    EXPECT_EQ(command.arguments,
              (std::vector<std::string>{
                  "-NoLogo", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-ExecutionPolicy",
                  "Bypass", "-Command",
                  "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = "
                  "[Console]::OutputEncoding; $tags = @($env:KESTRELON_USER_NAME_TAG, 'env=prod'); if "
                  "($env:KESTRELON_USER_ID_TAG) { $tags = @($env:KESTRELON_USER_ID_TAG) + $tags }; & "
                  "$env:KESTRELON_INSTALLER_PATH -InstallDir $env:KESTRELON_INSTALL_DIR -ConfigDir "
                  "$env:KESTRELON_CONFIG_DIR -DownloadBaseUrl $env:KESTRELON_DOWNLOAD_BASE_URL -Endpoint "
                  "$env:KESTRELON_ENDPOINT -XToken $env:KESTRELON_X_TOKEN -Tag $tags -NoPathUpdate"}));
    // The comparison covers order as well as content. The user id is trimmed, so " 42 " gives
    // user_id=42, while the user name keeps its outer spaces. The endpoint keeps its capital
    // letter and its :443.
    EXPECT_EQ(command.environment, (Environment{{"KESTRELON_INSTALLER_PATH", "C:/T/i.ps1"},
                                                {"KESTRELON_INSTALL_DIR", "C:/app/connector/current/bin"},
                                                {"KESTRELON_DOWNLOAD_BASE_URL", "https://dl/q"},
                                                {"KESTRELON_CONFIG_DIR", "/home/a b/.qor-agent-connector"},
                                                // As saved, and the X-Token alone of an enrolled credential.
                                                {"KESTRELON_ENDPOINT", "https://Ingest.example:443/a;b"},
                                                {"KESTRELON_X_TOKEN", "kxtok_abc"},
                                                {"KESTRELON_USER_ID_TAG", "user_id=42"},
                                                {"KESTRELON_USER_NAME_TAG", "user_name= Ada 'L' "}}));
}

TEST(ConnectorPowerShellCommand, UpdatesWithTheTargetAndNoConnectionValues) {
    const auto command = connector_update_command("latest", "C:/T/i.ps1", "C:/bin", "https://dl/q");
    // The last argument is the text that follows -Command, the part that differs between an
    // install and an update.
    EXPECT_EQ(command.arguments.back(),
              "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = "
              "[Console]::OutputEncoding; & $env:KESTRELON_INSTALLER_PATH -BinaryOnly -Version "
              "$env:KESTRELON_TARGET_VERSION -InstallDir $env:KESTRELON_INSTALL_DIR -DownloadBaseUrl "
              "$env:KESTRELON_DOWNLOAD_BASE_URL -NoPathUpdate");
    // Comparing the whole list also proves that no token, endpoint or config folder is handed to
    // an update.
    EXPECT_EQ(command.environment, (Environment{{"KESTRELON_INSTALLER_PATH", "C:/T/i.ps1"},
                                                {"KESTRELON_INSTALL_DIR", "C:/bin"},
                                                {"KESTRELON_DOWNLOAD_BASE_URL", "https://dl/q"},
                                                {"KESTRELON_TARGET_VERSION", "latest"}}));
}

TEST(ConnectorPowerShellCommand, ABlankUserIdGivesAnEmptyTag) {
    auto request = install_request();
    // Three spaces trim to nothing, and the variable then becomes the empty text, not a bare
    // "user_id=". The PowerShell text tests exactly this variable, so an empty value leaves the id
    // tag out.
    request.settings.user_id = "   ";
    EXPECT_EQ(variable(connector_install_command(request, "i", "d", "b"), "KESTRELON_USER_ID_TAG"), "");
}

TEST(ConnectorPowerShellCommand, NamesTheTemporaryScriptByProcessAndTime) {
    // Both numbers appear in plain decimal, so another process or another moment gives another
    // file name.
    EXPECT_EQ(temporary_installer_path("/tmp", 4242, 1'766'000'000'123'456'789),
              fs::path("/tmp/qor-agent-connector-install-4242-1766000000123456789.ps1"));
}

TEST(ConnectorShellCommand, RunsTheScriptFileWithTheSameEnvironment) {
    const auto request = install_request();
    const auto shell = connector_shell_install_command(request, "/t/install.sh", "/app/bin", "https://dl/q");
    EXPECT_EQ(shell.program, "/bin/sh");
    EXPECT_EQ(shell.arguments, std::vector<std::string>{"/t/install.sh"});
    // The shell form must set the very list that the PowerShell form sets, so a variable added to
    // one of them has to be added to both.
    EXPECT_EQ(shell.environment,
              connector_install_command(request, "/t/install.sh", "/app/bin", "https://dl/q").environment);

    const auto update = connector_shell_update_command("1.5.0", "/t/install.sh", "/app/bin", "https://dl/q");
    EXPECT_EQ(update.arguments, std::vector<std::string>{"/t/install.sh"});
    EXPECT_EQ(variable(update, "KESTRELON_TARGET_VERSION"), "1.5.0");
    // These must be absent and not merely empty, which is why the check is for nullopt.
    for (const char* name : {"KESTRELON_CONFIG_DIR", "KESTRELON_ENDPOINT", "KESTRELON_X_TOKEN",
                             "KESTRELON_USER_ID_TAG", "KESTRELON_USER_NAME_TAG"})
        EXPECT_EQ(variable(update, name), std::nullopt) << name;
}

TEST(ConnectorInstallerKey, IsTheCompiledPublicKeyFile) {
    const std::string key = compiled_connector_installer_key();
    // A key that does not parse could verify no signature, so a damaged key in the build fails
    // here.
    EXPECT_TRUE(kestrelon::app_update::read_minisign_public_key(key)) << key;
}

// The chunked form of `body`, for an answer that declares no length.
std::string chunked(std::string_view body) {
    std::string out;
    // A chunk is its size in hex, a line end, the bytes and another line end. A body of 65537
    // bytes gives one chunk headed 10000 and one headed 1.
    for (std::size_t at = 0; at < body.size(); at += 65536) {
        // substr clips the last part to what is left. The loop condition keeps a part from being
        // empty, which matters because a chunk of size zero ends the body.
        const auto part = body.substr(at, 65536);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size;
        out.append(part);
        out += "\r\n";
    }
    // The closing chunk of size zero. An empty body skips the loop and consists of this alone.
    return out + "0\r\n\r\n";
}

// A download host serving a signed install.sh, and the temporary folder the script goes to.
class InstallerDownload : public testing::Test,
                          public kestrelon::integration::installer_testing::SignedInstallerHost {
public:
    // Base classes and members are constructed before this body runs, so the host is ready to take
    // the script. A test that needs another script calls serve_signed again.
    InstallerDownload() { serve_signed("#!/bin/sh\necho installing\n"); }

    // The temporary folder itself stays; what a download put into it must be gone. is_empty throws
    // if the folder is missing, so removing too much fails as well.
    bool nothing_left_behind() const { return fs::is_empty(temporary.path()); }

    TempDir temporary;
};

TEST_F(InstallerDownload, WritesTheVerifiedScriptPrivatelyAndRemovesItWithItsFolder) {
    // The first line is 10 bytes long, so the padding brings the script to exactly
    // kLargestConnectorInstaller bytes, the largest size still accepted. A row further down goes
    // one byte over.
    const std::string script = "#!/bin/sh\n" + std::string(kLargestConnectorInstaller - 10, '#');
    serve_signed(script);
    fs::path folder;
    {
        // `file` owns the script and its folder. Its destruction at the end of this scope is what
        // has to remove both, so `folder` keeps a copy of the path for the checks afterwards.
        auto file = fetch_connector_installer(download(), temporary.path());
        ASSERT_TRUE(file) << file.error();
        folder = file->path().parent_path();
        EXPECT_EQ(folder.parent_path(), temporary.path());
        EXPECT_EQ(file->path().filename(), "install.sh");
        EXPECT_EQ(read_text(file->path()), script);
        struct stat info {};
        ASSERT_EQ(::stat(file->path().c_str(), &info), 0);
        // The mask drops the file type bits. The script needs no execute bit, because /bin/sh is
        // given its path and reads it.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // A folder needs the owner's execute bit, since without it the files inside could not be
        // opened.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(nothing_left_behind());
}

TEST_F(InstallerDownload, RefusesAnAddressThatIsNotHttpsBeforeAnyRequest) {
    // A copy of the working download with nothing but its address changed, so the address alone
    // can be the reason for the refusal.
    auto plain = download();
    plain.base_url = "http://127.0.0.1:" + std::to_string(server.port()) +
                     std::string(kestrelon::integration::installer_testing::kDownloadBasePath);
    EXPECT_EQ(fetch_connector_installer(plain, temporary.path()).error(),
              "The Connector download address is not an https address.");
    EXPECT_TRUE(server.requests().empty());
}

using Routes = kestrelon::integration::installer_testing::SignedInstallerHost::Routes;

// One thing that is wrong with the host, and the error it must lead to.
struct RefusalCase {
    const char* name;
    // Changes what the host serves; the server's port is handed in for redirects.
    std::function<void(InstallerDownload&, Routes&, std::uint16_t)> serve;
    // A prefix and not the full sentence, since several errors go on after a colon with detail
    // that the rows do not fix.
    std::string expected_start;
    // GoogleTest finds this function by the argument's type and prints the name; without it a
    // failing row would be shown as raw bytes.
    friend void PrintTo(const RefusalCase& row, std::ostream* out) { *out << row.name; }
};

class InstallerDownloadRefusal : public InstallerDownload, public testing::WithParamInterface<RefusalCase> {};

TEST_P(InstallerDownloadRefusal, FailsWithASentenceAndLeavesNothingBehind) {
    // The constructor has already published a good signed script, so a row describes just its
    // departure from a working host.
    GetParam().serve(*this, routes, server.port());
    const auto file = fetch_connector_installer(download(), temporary.path());
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().starts_with(GetParam().expected_start)) << file.error();
    EXPECT_TRUE(nothing_left_behind());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, InstallerDownloadRefusal,
    testing::Values(
        RefusalCase{
            "InstallerNotFound",
            [](auto&, Routes& routes, auto) { routes["/install.sh"] = {.status = 404, .body = "gone"}; },
            "Connector installer download returned HTTP 404."},
        RefusalCase{"DeclaredTwoMillionBytes",
                    [](auto&, Routes& routes, auto) {
                        // Ten bytes are sent under a declared length of 2000000, and the answer is
                        // then held open. The sentence expected here lacks the words "empty or",
                        // which sets a refusal by declared length apart from one by the bytes
                        // received.
                        routes["/install.sh"] = {.headers = {{"Content-Length", "2000000"}},
                                                 .body = "#!/bin/sh\n",
                                                 .hold_open = std::chrono::milliseconds(2000)};
                    },
                    "The Connector installer is unexpectedly large."},
        RefusalCase{"OneMebibyteAndOneWithoutALength",
                    [](auto&, Routes& routes, auto) {
                        // A chunked answer declares no length, so the limit has to be applied to
                        // the bytes themselves. One byte over is refused, where the exact limit
                        // passes in the test above.
                        routes["/install.sh"] = {
                            .headers = {{"Transfer-Encoding", "chunked"}},
                            .body = chunked(std::string(kLargestConnectorInstaller + 1, '#'))};
                    },
                    "The Connector installer is empty or unexpectedly large."},
        RefusalCase{"EmptyInstaller",
                    [](auto&, Routes& routes, auto) { routes["/install.sh"] = {.body = ""}; },
                    "The Connector installer is empty or unexpectedly large."},
        RefusalCase{"SignatureNotFound",
                    [](auto&, Routes& routes, auto) { routes.erase("/install.sh.minisig"); },
                    "Connector installer signature download returned HTTP 404."},
        RefusalCase{"SignatureTooLarge",
                    [](auto&, Routes& routes, auto) {
                        // The script is left as it was, so the sentence must blame the signature
                        // and not the installer.
                        routes["/install.sh.minisig"] = {
                            .body = std::string(kLargestInstallerSignature + 1, 'R')};
                    },
                    "The Connector installer signature is unexpectedly large."},
        RefusalCase{
            "ScriptChangedAfterSigning",
            [](auto&, Routes& routes, auto) { routes["/install.sh"].body += "rm -rf \"$HOME\"\n"; },
            "The Connector installer is not signed by the Connector's publisher, so it was deleted and "
            "not run: "},
        RefusalCase{
            "SignedByAnotherKey",
            [](InstallerDownload& test, Routes&, auto) {
                // Script and signature match each other here; what is wrong is the key, which is
                // not the one that download() carries. A check that the signature is well formed
                // would let this row through.
                const auto other = MinisignKeyPair::generate(test.keys.path(), "other");
                test.serve_signed("#!/bin/sh\necho hostile\n", &other);
            },
            "The Connector installer is not signed by the Connector's publisher, so it was deleted and "
            "not run: "},
        RefusalCase{
            "GarbledSignature",
            [](auto&, Routes& routes, auto) { routes["/install.sh.minisig"] = {.body = "not a signature"}; },
            "The Connector installer is not signed by the Connector's publisher, so it was deleted and "
            "not run: "},
        RefusalCase{"RedirectToPlainHttp",
                    [](auto&, Routes& routes, std::uint16_t port) {
                        // Following this would take the download from https to plain http. It has
                        // to end as a failed download and not as an answer with HTTP 302.
                        routes["/install.sh"] = {
                            .status = 302,
                            .headers = {
                                {"Location", "http://127.0.0.1:" + std::to_string(port) + "/plain.sh"}}};
                    },
                    "Could not download the Connector installer: "},
        RefusalCase{"RedirectToAnotherHost",
                    [](auto&, Routes& routes, std::uint16_t port) {
                        // The target is https, so the scheme that rules out the row above cannot
                        // explain this refusal; the changed host name is the difference.
                        routes["/install.sh"] = {
                            .status = 302,
                            .headers = {{"Location", "https://localhost:" + std::to_string(port) +
                                                         "/qor-agent-connector/install.sh"}}};
                    },
                    "Could not download the Connector installer: "}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
