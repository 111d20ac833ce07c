#include "kestrelon/integration/connector_download.hpp"

#include <gtest/gtest.h>

using namespace kestrelon::integration;
using kestrelon::platform::Environment;

namespace {

using Variables = std::map<std::string, std::string>;

TEST(ConnectorDownloadBase, IsNoneOrAnHttpsConnectorFolder) {
    const std::string base = connector_download_base(Environment());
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
    EXPECT_EQ(connector_download_base(Environment(Variables{{"KESTRELON_TEST_CONNECTOR_DOWNLOAD_BASE", ""}})),
              connector_download_base(Environment()));
}
#else
TEST(ConnectorDownloadBase, BuildsWithoutTheTestOptionIgnoreTheTestVariable) {
    EXPECT_EQ(connector_download_base(Environment(Variables{
                  {"KESTRELON_TEST_CONNECTOR_DOWNLOAD_BASE", "https://127.0.0.1:1/qor-agent-connector"}})),
              connector_download_base(Environment()));
}
#endif

}  // namespace
