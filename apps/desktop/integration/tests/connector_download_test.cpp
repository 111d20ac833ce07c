/*
 * Checks where a program's Connector download takes its address, its public key and its CA file
 * from. build_download passes in a client factory that records the options it is called with, so a
 * test sees what the download's clients would be built from. With
 * KESTRELON_CONNECTOR_TEST_OVERRIDES defined the test variables win, and without it the same
 * variables must change nothing; a build compiles one of the two sets of tests.
 */
#include "kestrelon/integration/connector_download.hpp"

#include <gtest/gtest.h>

using namespace kestrelon::integration;
using kestrelon::platform::Environment;

namespace {

using Variables = std::map<std::string, std::string>;
using kestrelon::platform::HttpClientOptions;

const Variables kTestVariables{{"KESTRELON_TEST_CONNECTOR_INSTALLER_KEY", "dGVzdCBrZXk="},
                               {"KESTRELON_TEST_CONNECTOR_CA_FILE", "/tmp/loopback-ca.pem"}};

// The download's key, and the options its clients were asked for when given a 30-second timeout.
struct Built {
    std::string public_key;
    HttpClientOptions asked;
};

Built build_download(const Variables& variables) {
    Built built;
    const auto download = program_connector_download(
        "https://dl.example/qor-agent-connector",
        [&built](const HttpClientOptions& options) {
            // Written through the captured reference when a client is asked for, so `built` has to
            // be alive at that moment.
            built.asked = options;
            return kestrelon::platform::create_http_client(options);
        },
        Environment(variables));
    EXPECT_EQ(download.base_url, "https://dl.example/qor-agent-connector");
    // This call runs the recording lambda; without it `asked` would stay as default-constructed.
    EXPECT_TRUE(download.http_clients(HttpClientOptions{.total_timeout = std::chrono::seconds(30)}));
    built.public_key = download.public_key;
    return built;
}

TEST(ProgramConnectorDownload, TrustsTheCompiledKeyAndTheSystemCAs) {
    const Built built = build_download({});
    EXPECT_EQ(built.public_key, compiled_connector_installer_key());
    EXPECT_EQ(built.asked.total_timeout, std::chrono::seconds(30));
    EXPECT_EQ(built.asked.ca_file_override, std::nullopt);
}

TEST(ConnectorDownloadBase, IsNoneOrAnHttpsConnectorFolder) {
    const std::string base = connector_download_base(Environment());
    // A build may have no download address, so the two checks apply to a base that is not empty.
    if (!base.empty()) {
        EXPECT_TRUE(base.starts_with("https://"));
        EXPECT_TRUE(base.ends_with("/qor-agent-connector"));
    }
}

#if defined(KESTRELON_CONNECTOR_TEST_OVERRIDES)
TEST(ConnectorDownloadBase, TestBuildsTakeTheTestVariableWhenItIsSet) {
    EXPECT_EQ(connector_download_base(Environment(Variables{
                  {"KESTRELON_TEST_CONNECTOR_DOWNLOAD_BASE", "https://127.0.0.1:1/qor-agent-connector"}})),
              "https://127.0.0.1:1/qor-agent-connector");
    // A variable set to the empty text counts as not set.
    EXPECT_EQ(connector_download_base(Environment(Variables{{"KESTRELON_TEST_CONNECTOR_DOWNLOAD_BASE", ""}})),
              connector_download_base(Environment()));
}

TEST(ProgramConnectorDownload, TestBuildsTakeTheTestKeyAndCA) {
    const Built built = build_download(kTestVariables);
    EXPECT_EQ(built.public_key, "dGVzdCBrZXk=");
    EXPECT_EQ(built.asked.total_timeout, std::chrono::seconds(30));
    EXPECT_EQ(built.asked.ca_file_override, std::filesystem::path("/tmp/loopback-ca.pem"));
}
#else
TEST(ConnectorDownloadBase, BuildsWithoutTheTestOptionIgnoreTheTestVariable) {
    // Compared with the answer for an empty environment and not with a literal, so the test holds
    // whatever address the build carries.
    EXPECT_EQ(connector_download_base(Environment(Variables{
                  {"KESTRELON_TEST_CONNECTOR_DOWNLOAD_BASE", "https://127.0.0.1:1/qor-agent-connector"}})),
              connector_download_base(Environment()));
}

TEST(ProgramConnectorDownload, BuildsWithoutTheTestOptionIgnoreTheTestKeyAndCA) {
    const Built built = build_download(kTestVariables);
    EXPECT_EQ(built.public_key, compiled_connector_installer_key());
    EXPECT_EQ(built.asked.ca_file_override, std::nullopt);
}
#endif

}  // namespace
