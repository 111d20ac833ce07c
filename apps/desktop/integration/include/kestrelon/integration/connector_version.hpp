#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelon/integration/connector_runner.hpp"
#include "kestrelon/integration/stored_integration.hpp"

// Which Connector is installed and whether a newer release exists, as the Connector's "version"
// subcommand prints it: a few labelled lines ("version", "latest release", "status").
namespace kestrelon::integration {

// The longest installed or latest version we keep, in characters.
inline constexpr std::size_t kLongestConnectorVersion = 120;
// How long the Connector may take to answer "version".
inline constexpr std::chrono::seconds kConnectorVersionDeadline{20};

struct ConnectorVersionInfo {
    std::string installed_version;  // never empty
    std::string availability;       // "update_available", "up_to_date" or "unavailable"
    std::optional<std::string> latest_version;

    friend bool operator==(const ConnectorVersionInfo&, const ConnectorVersionInfo&) = default;
};

// Runs the Connector's "version" subcommand (no input, 20 seconds) and reads its output. A failed
// run answers the runner's text; a non-zero exit `exit_failure_prefix` and the Connector's own
// output, masked.
std::expected<ConnectorVersionInfo, std::string> connector_version(ConnectorHost& host,
                                                                   std::string_view exit_failure_prefix = "");

// Reads the version output; without an installed version, "The Connector version output did not
// contain an installed version.". Any other line, and a missing latest release or status, is accepted.
std::expected<ConnectorVersionInfo, std::string> connector_version_status(std::string_view output);

// The trimmed value of the first line "label: value" whose label equals `label` ignoring ASCII
// case; nothing when no line has that label.
std::optional<std::string> output_field_value(std::string_view text, std::string_view label);

// Whether `candidate` names a newer version than `reference`: numerically part by part when both
// hold numbers, a missing part counting as 0; by their lower-case texts when either holds none.
bool compare_connector_versions(std::string_view candidate, std::string_view reference);

// The numbers of the dot-separated parts of a version text ("V1..2.x.3rc" gives 1, 2, 3): leading
// "v"s dropped, each part's leading digits, parts without digits or too long for 64 bits skipped.
std::vector<std::uint64_t> parse_version_numbers(std::string_view text);

// Copies the reading into the settings' three version fields. The check time and the update error
// are the caller's to set.
void apply_connector_version(StoredIntegration& settings, const ConnectorVersionInfo& version);

}  // namespace kestrelon::integration
