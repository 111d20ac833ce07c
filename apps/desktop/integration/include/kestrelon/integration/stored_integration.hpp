#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelon/platform/clock.hpp"

namespace kestrelon::integration {

// The saved integration settings, as service-integration.json holds them: the members in the order
// of the file's keys. Times are Unix seconds. The X-Token is never part of them; it lives in the
// Secret Service (integration_credentials.hpp).
struct StoredIntegration {
    std::string endpoint;
    std::string user_id;
    std::string user_name;
    std::optional<std::string> enrollment_endpoint;
    std::optional<std::string> masked_invitation_code;
    bool basic_enabled = false;
    std::vector<std::string> basic_provider_ids;
    bool basic_provider_selection_initialized = false;
    bool basic_per_agent_controls_migrated = false;
    bool enhanced_enabled = false;
    std::optional<std::uint64_t> last_basic_collected_at;
    std::optional<std::uint64_t> last_basic_reported_at;
    std::optional<std::string> last_basic_error;
    std::optional<std::string> last_enhanced_error;
    std::optional<std::string> enhanced_version;
    std::optional<std::string> enhanced_latest_version;
    std::optional<std::string> enhanced_version_availability;
    std::optional<std::uint64_t> enhanced_last_checked_at;
    std::optional<std::string> enhanced_update_error;
    std::vector<std::string> enhanced_provider_ids;
    bool enhanced_provider_selection_initialized = false;
    bool enhanced_per_agent_controls_migrated = false;

    friend bool operator==(const StoredIntegration&, const StoredIntegration&) = default;
};

// The file's text: every one of the 22 keys in order, absent values as null, pretty-printed with an
// indent of two spaces and no line feed after the closing brace.
std::string write_stored_integration(const StoredIntegration& settings);

// The strict reading of the file's bytes: one JSON object (white space around it only, no
// byte-order mark), keys in any order, missing keys at their defaults, unknown keys skipped; a known
// key given twice, a value of the wrong type or anything after the object is an error, with
// " at line L column C". Another kind of top-level value names "struct StoredIntegration".
std::expected<StoredIntegration, std::string> read_stored_integration(std::string_view text);

// The ids that collection supports, in first-seen order, without repeats: "kiro", "codex",
// "claude_code" ("claude" read as it), "workbuddy", "qwenwork-cn". Every other text is dropped.
std::vector<std::string> known_provider_ids(std::span<const std::string> provider_ids);

// known_provider_ids with each id replaced by the Connector's name for the agent (claude_code is
// "claude"; the others keep their ids).
std::vector<std::string> connector_agent_names(std::span<const std::string> provider_ids);

// The Connector names of the Enhanced selection; codex alone while no selection was ever made.
std::vector<std::string> enhanced_connector_agents(const StoredIntegration& settings);

// Whole seconds since 1970 from `clock`; 0 for a clock before 1970.
std::uint64_t unix_time_seconds(const platform::Clock& clock);

// "The configuration file must contain valid UTF-8 text."
std::string configuration_utf8_error();

}  // namespace kestrelon::integration
