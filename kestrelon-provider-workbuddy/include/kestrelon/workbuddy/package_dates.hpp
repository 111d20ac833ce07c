#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/workbuddy/credit_request.hpp"

namespace kestrelon::workbuddy {

// The bodies of the paid and free package requests; the free one asks for today at UTC+08:00.
nlohmann::json paid_packages_body();
nlohmann::json free_packages_body(std::uint64_t now);

// The package entries of one answer: "/data/data/Accounts", "/data/Accounts" or "/Accounts",
// whichever is an array first.
std::vector<nlohmann::json> package_entries(const nlohmann::json& answer);

// Sets the subscription pool's reset and the additional pool's expiry from the entries: each is
// the earliest date after `now` among the entries that belong to it, whatever their order. An
// entry without such a date gives nothing and takes nothing away.
void apply_package_dates(const std::vector<nlohmann::json>& entries, std::uint64_t now,
                         WorkBuddyCredits& credits);

// Asks for the paid and then the free packages when a subscription pool exists and applies their
// dates. Never fails: a request that goes wrong just adds no entries.
void request_workbuddy_packages(const BillingContext& context, WorkBuddyCredits& credits);

}  // namespace kestrelon::workbuddy
