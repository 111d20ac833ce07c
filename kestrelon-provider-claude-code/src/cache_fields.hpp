#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/status_cache.hpp"
#include "kestrelon/usage/record_reader.hpp"

// What the readers of our own cache files share: they go through the shared record reader, member
// by member in the table's order, so their texts are its plain texts ("missing field
// `capturedAt`", "invalid type: string \"x\", expected u64", "invalid type: null, expected struct
// AccountIdentity").
namespace kestrelon::claude_code::detail {

template <typename T>
using FieldResult = std::expected<T, std::string>;

constexpr usage::RecordPolicy cache_policy(std::string_view record) {
    return usage::RecordPolicy{record, usage::RecordShape::Object, usage::CheckOrder::AsDeclared};
}

// A Custom field's check for a member that is a record of its own, read by `Read`: its error is
// the member's error.
template <auto Read>
std::optional<std::string> reads_as(const nlohmann::json& value) {
    auto read = Read(value);
    if (!read)
        return std::move(read.error());
    return std::nullopt;
}

// A Custom member the record reader has already checked with reads_as<Read>, taken into its own
// record; nothing when it is absent or null.
template <auto Read>
auto checked_member(const nlohmann::json& object, std::string_view key)
    -> std::optional<typename decltype(Read(object))::value_type> {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    return *Read(*found);
}

// An identity as our caches hold it: an object whose "email" and "organization" are each text,
// null or missing.
FieldResult<AccountIdentity> read_account_identity(const nlohmann::json& value);

}  // namespace kestrelon::claude_code::detail
