#include "kestrelon/integration/connector_version.hpp"

#include <algorithm>
#include <charconv>

#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::integration {
namespace {

namespace ascii = platform::ascii;
namespace utf8 = platform::utf8;

constexpr std::string_view kNoInstalledVersion =
    "The Connector version output did not contain an installed version.";

// The text up to its first white-space character.
std::string_view first_word(std::string_view text) {
    for (std::size_t index = 0; index < text.size();) {
        const auto decoded = utf8::decode(text, index);
        if (decoded.length == 0) {
            ++index;
            continue;
        }
        if (utf8::is_white_space(decoded.value))
            return text.substr(0, index);
        index += decoded.length;
    }
    return text;
}

std::string cut_version(std::string_view version) {
    return std::string(utf8::first_scalars(version, kLongestConnectorVersion));
}

}  // namespace

std::optional<std::string> output_field_value(std::string_view text, std::string_view label) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        if (ascii::iequals(utf8::trim_white_space(line.substr(0, colon)), label))
            return std::string(utf8::trim_white_space(line.substr(colon + 1)));
    }
    return std::nullopt;
}

std::vector<std::uint64_t> parse_version_numbers(std::string_view text) {
    text = utf8::trim_white_space(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V'))
        text.remove_prefix(1);
    std::vector<std::uint64_t> numbers;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        const auto digits = std::find_if(part.begin(), part.end(), [](char c) { return c < '0' || c > '9'; });
        std::uint64_t number = 0;
        const auto* first = part.data();
        const auto* last = part.data() + (digits - part.begin());
        if (first != last) {
            const auto [stop, error] = std::from_chars(first, last, number);
            if (error == std::errc{} && stop == last)
                numbers.push_back(number);
        }
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    return numbers;
}

bool compare_connector_versions(std::string_view candidate, std::string_view reference) {
    const auto a = parse_version_numbers(candidate);
    const auto b = parse_version_numbers(reference);
    if (a.empty() || b.empty())
        return ascii::lower(candidate) > ascii::lower(reference);
    for (std::size_t index = 0; index < std::max(a.size(), b.size()); ++index) {
        const std::uint64_t left = index < a.size() ? a[index] : 0;
        const std::uint64_t right = index < b.size() ? b[index] : 0;
        if (left != right)
            return left > right;
    }
    return false;
}

std::expected<ConnectorVersionInfo, std::string> connector_version_status(std::string_view output) {
    const auto installed = output_field_value(output, "version");
    if (!installed || installed->empty())
        return std::unexpected(std::string(kNoInstalledVersion));

    std::optional<std::string> latest;
    if (auto value = output_field_value(output, "latest release");
        value && !value->empty() && !ascii::lower(*value).starts_with("unavailable"))
        latest = std::string(first_word(*value));

    const std::string status = ascii::lower(output_field_value(output, "status").value_or(""));
    std::string availability = "unavailable";
    if (status.contains("update available") || (latest && compare_connector_versions(*latest, *installed)))
        availability = "update_available";
    else if (status.contains("up to date") || latest)
        availability = "up_to_date";

    ConnectorVersionInfo info{.installed_version = cut_version(*installed), .availability = availability};
    if (latest)
        info.latest_version = cut_version(*latest);
    return info;
}

std::expected<ConnectorVersionInfo, std::string> connector_version(ConnectorHost& host,
                                                                   std::string_view exit_failure_prefix) {
    auto output = run_connector_command(host, {"version"}, std::nullopt, kConnectorVersionDeadline);
    if (!output)
        return std::unexpected(std::move(output.error()));
    const std::string joined = join_command_output(*output);
    if (output->exit_code != 0)
        return std::unexpected(std::string(exit_failure_prefix) + command_output_diagnostics(joined, ""));
    return connector_version_status(joined);
}

void apply_connector_version(StoredIntegration& settings, const ConnectorVersionInfo& version) {
    settings.enhanced_version = version.installed_version;
    settings.enhanced_version_availability = version.availability;
    settings.enhanced_latest_version = version.latest_version;
}

}  // namespace kestrelon::integration
