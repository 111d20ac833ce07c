#include <gtest/gtest.h>

#include "kestrelon/engine/engine.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/fake_workbuddy_billing.hpp"
#include "kestrelon/test_support/temp_dir.hpp"
#include "kestrelon/workbuddy/workbuddy_provider.hpp"

namespace kestrelon::engine {
namespace {

using nlohmann::json;
using test_support::FakeWorkBuddyBilling;

TEST(WorkBuddyThroughTheEngine, RefreshAnswersCreditsFromTheBillingService) {
    FakeWorkBuddyBilling billing({{"/v2/billing/meter/get-enterprise-user-usage",
                                   FakeWorkBuddyBilling::json_answer(R"({"data": {"limitNum": -1}})")}});
    test_support::TempDir dir;
    dir.write("wb/auth/auth.info",
              R"({"accessToken": "t", "account": {"uid": "u-1", "enterpriseId": "e-1"}})");
    dir.write("wb/cache/acc-product-config-v3.json", json{{"endpoint", billing.base_url()}}.dump());
    test_support::FakeClock clock(1'797'463'800);

    workbuddy::WorkBuddySeams seams{
        .environment = platform::Environment(std::map<std::string, std::string>{
            {"KESTRELON_WORKBUDDY_CONFIG_DIR", (dir.path() / "wb").string()}}),
        .clock = clock,
        .http_client_factory = [ca = billing.ca_file()](platform::HttpClientOptions options) {
            options.ca_file_override = ca;
            return platform::create_http_client(options);
        }};
    usage::ProviderRegistry registry;
    ASSERT_TRUE(
        registry.register_provider(std::move(*workbuddy::WorkBuddyProvider::create(std::move(seams)))));
    Engine engine(std::move(registry));

    auto response = engine_dispatch(
        engine, EngineRequest{"snapshots.refresh", {{"providerIds", {"workbuddy"}}, {"force", true}}, 1});
    ASSERT_TRUE(response.result) << response.error->message;
    EXPECT_EQ((*response.result)["errors"], json::array()) << response.result->dump();
    ASSERT_EQ((*response.result)["snapshots"].size(), 1u);
    const json& snapshot = (*response.result)["snapshots"][0];
    EXPECT_EQ(snapshot["providerId"], "workbuddy");
    ASSERT_TRUE(snapshot.contains("credits")) << snapshot.dump();
    EXPECT_EQ(snapshot["credits"]["value"], json::parse(R"({"available": true, "unlimited": true})"));
    EXPECT_EQ(snapshot["account"]["value"]["userId"], "u-1");
    EXPECT_EQ(snapshot.value("warnings", json::array()), json::array());
    EXPECT_EQ(billing.requests().at(0).header("x-enterprise-id"), "e-1");
}

}  // namespace
}  // namespace kestrelon::engine
