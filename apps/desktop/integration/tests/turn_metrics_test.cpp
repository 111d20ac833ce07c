#include "kestrelon/integration/turn_metrics.hpp"

#include <gtest/gtest.h>

using namespace kestrelon::integration;

namespace {

TEST(AccountAttributes, MovesAccountAndSubscriptionKeysInOrderAndKeepsTheRest) {
    MetricAttributes attributes = {{"provider.name", "QwenWork"}, {"account.email", "a@example.com"},
                                   {"account", "kept"},           {"subscription.plan", "pro"},
                                   {"account.type", "Personal"},  {"user_name", "u"}};
    const MetricAttributes account = take_account_attributes(attributes);
    EXPECT_EQ(account, (MetricAttributes{{"account.email", "a@example.com"},
                                         {"subscription.plan", "pro"},
                                         {"account.type", "Personal"}}));
    EXPECT_EQ(attributes,
              (MetricAttributes{{"provider.name", "QwenWork"}, {"account", "kept"}, {"user_name", "u"}}));
}

}  // namespace
