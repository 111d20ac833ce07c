#include "kestrelon/integration/turn_metrics.hpp"

#include <algorithm>

namespace kestrelon::integration {

bool is_account_attribute(std::string_view key) {
    return key.starts_with("account.") || key.starts_with("subscription");
}

MetricAttributes take_account_attributes(MetricAttributes& attributes) {
    MetricAttributes account;
    const auto kept = std::stable_partition(attributes.begin(), attributes.end(),
                                            [](const MetricAttribute& attribute) {
                                                return !is_account_attribute(attribute.key);
                                            });
    std::move(kept, attributes.end(), std::back_inserter(account));
    attributes.erase(kept, attributes.end());
    return account;
}

}  // namespace kestrelon::integration
