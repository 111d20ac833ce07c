/*
 * Holds what the native usage readers share: error values, home-folder lookup, reading of JSON
 * state files, starting records, file-type tests and strict conversions of JSON values. Failures
 * come back as values, an empty optional for "nothing usable" or a ProviderError where the caller
 * needs the reason. The functions keep no state between calls, so they need no order among
 * themselves. A state file is measured, read under a limit and parsed, after which the field
 * helpers pick single values out of the result.
 */
#include "kestrelon/native/native_helpers.hpp"

#include <sys/stat.h>

#include <limits>

#include "kestrelon/platform/date_time.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::native {

using nlohmann::json;
using usage::ProviderError;
using usage::ProviderErrorKind;

ProviderError cannot_list_kiro_session_files() {
    return {ProviderErrorKind::Operation, "Cannot list Kiro session files"};
}

ProviderError cannot_read_kiro_transcript() {
    return {ProviderErrorKind::Operation, "Cannot read Kiro transcript"};
}

// The QwenWork reader does not fail on this: it counts the rows it cannot parse, and
// Reader::add_warnings shows the text once with the count, as in "(3 rows)".
ProviderError invalid_qwenwork_message_metadata() {
    return {ProviderErrorKind::InvalidData, "Invalid QwenWork message metadata"};
}

ProviderError invalid_kiro_account_response() {
    return {ProviderErrorKind::InvalidData, "Invalid Kiro account response"};
}

std::optional<std::filesystem::path> user_home_dir(const platform::Environment& environment) {
    // A HOME that is set but empty does not fall back to USERPROFILE: the user meant no home.
    auto home = environment.get("HOME");
    if (!home)
        home = environment.get("USERPROFILE");
    // An empty home must not pass: joined with a sub-folder such as ".agent" it would give a
    // relative path, looked up in whatever the working directory is.
    if (!home || home->empty())
        return std::nullopt;
    return std::filesystem::path(*home);
}

// The override names the agent's folder itself, so `sub_folder` is not added to it. With the
// override "/data/a" the answer is "/data/a"; without it, HOME "/home/u" and sub-folder ".agent"
// give "/home/u/.agent". `sub_folder` must be relative, since joining an absolute path drops the
// home.
std::optional<std::filesystem::path> agent_home_dir(const platform::Environment& environment,
                                                    const std::string& override_variable,
                                                    std::string_view sub_folder) {
    if (auto folder = environment.get_non_empty(override_variable))
        return std::filesystem::path(*folder);
    auto home = user_home_dir(environment);
    if (!home)
        return std::nullopt;
    return *home / sub_folder;
}

// The error kind tells the cases apart: Unavailable when the file cannot be examined or read,
// InvalidData when it is too large or not acceptable JSON.
usage::ProviderResult<json> read_native_state_file(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::unexpected(
            ProviderError{ProviderErrorKind::Unavailable, "Native state file is unavailable"});
    // A file of exactly the limit still passes.
    if (static_cast<std::uint64_t>(status.st_size) > kMaxNativeStateFileBytes)
        return std::unexpected(
            ProviderError{ProviderErrorKind::InvalidData, "Native state file is too large"});
    // The file may have grown since; the bounded read refuses it then instead of reading on.
    auto bytes = platform::read_bounded(path, kMaxNativeStateFileBytes);
    if (!bytes) {
        if (bytes.error().kind == platform::ErrorKind::TooLarge)
            return std::unexpected(
                ProviderError{ProviderErrorKind::InvalidData, "Native state file is too large"});
        return std::unexpected(
            ProviderError{ProviderErrorKind::Unavailable, "Native state file cannot be read"});
    }
    // The JSON library would skip a byte-order mark by itself; the agents never write one.
    if (bytes->starts_with("\xEF\xBB\xBF"))
        return std::unexpected(ProviderError{ProviderErrorKind::InvalidData, "Invalid native JSON state"});
    auto parsed = usage::parse_outside_json(*bytes);
    if (!parsed)
        return std::unexpected(ProviderError{ProviderErrorKind::InvalidData, "Invalid native JSON state"});
    return std::move(*parsed);
}

// A missing key, a value of another type and a blank string all give nothing, so callers cannot
// tell them apart. "  abc " gives "abc". TextMember::trimmed in the QwenWork reader follows the
// same rule, so the two must change together.
std::optional<std::string> json_string_field(const json& value, std::string_view key) {
    if (!value.is_object())
        return std::nullopt;
    auto member = value.find(key);
    if (member == value.end() || !member->is_string())
        return std::nullopt;
    const auto trimmed = platform::utf8::trim_white_space(member->get_ref<const std::string&>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// `available` goes to both the provider and its single instance. The instance id "default" is also
// the one new_native_snapshot writes, so the two must stay equal.
usage::ProviderDescriptor native_descriptor(std::string id, std::string display_name, bool available,
                                            std::vector<std::string> capabilities) {
    return usage::ProviderDescriptor{
        .id = std::move(id),
        .display_name = std::move(display_name),
        .capabilities = std::move(capabilities),
        .instances = {usage::ProviderInstance{.id = "default",
                                              .display_name = "Default",
                                              .detail = "Native basic collection",
                                              .available = available}},
        .available = available,
    };
}

usage::ProviderSnapshot new_native_snapshot(std::string provider_id, std::string display_name,
                                            std::uint64_t collected_at) {
    return usage::ProviderSnapshot{.provider_id = std::move(provider_id),
                                   .instance_id = "default",
                                   .display_name = std::move(display_name),
                                   .collected_at = collected_at};
}

// Starts a record that stands for one turn, with no model-call usage yet. Callers overwrite what
// they know; the QwenWork reader, for one, replaces "primary" with "subagent" for sessions that
// have a parent.
usage::TurnMetricRecord new_native_turn_record(std::string provider_id, std::string session_source) {
    usage::TurnMetricRecord record;
    record.model_call_usage_count = 0;
    record.provider = std::move(provider_id);
    record.model = kUnknown;
    record.configured_model = kUnknown;
    record.reasoning_effort = kUnknown;
    record.status = kUnknown;
    record.agent_role = "primary";
    // This copy has to come before the move on the next line, which leaves `session_source`
    // without a dependable value.
    record.client_originator = session_source;
    record.session_source = std::move(session_source);
    record.count = 1;
    return record;
}

namespace {

// Any failure gives nothing, be it a missing file or a folder that may not be searched, so the
// four tests below answer false for both.
std::optional<mode_t> mode_of(const std::filesystem::path& path, bool follow_links) {
    struct stat status {};
    const int result = follow_links ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
    if (result != 0)
        return std::nullopt;
    return status.st_mode;
}

}  // namespace

bool is_folder(const std::filesystem::path& path) {
    auto mode = mode_of(path, true);
    return mode && S_ISDIR(*mode);
}

bool is_regular_file(const std::filesystem::path& path) {
    auto mode = mode_of(path, true);
    return mode && S_ISREG(*mode);
}

// For a link that points to a folder, is_folder answers true and this answers false. Only the last
// part of the path is tested that way; links in earlier parts are still followed.
bool is_folder_not_link(const std::filesystem::path& path) {
    auto mode = mode_of(path, false);
    return mode && S_ISDIR(*mode);
}

bool is_regular_file_not_link(const std::filesystem::path& path) {
    auto mode = mode_of(path, false);
    return mode && S_ISREG(*mode);
}

std::optional<std::int64_t> rfc3339_millis(const json& value) {
    if (!value.is_string())
        return std::nullopt;
    auto parsed = platform::parse_rfc3339(value.get_ref<const std::string&>());
    if (!parsed)
        return std::nullopt;
    return parsed->millis();
}

// Takes integers from 0 to 9223372036854775807; one more is refused, as are negative numbers,
// strings and fractions, even 5.0.
std::optional<std::int64_t> non_negative_json_integer(const json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    // The library also answers true here for unsigned values, but those have returned above.
    // Parsed text arrives here only with negative numbers, while a value built from a signed C++
    // integer can be positive.
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0)
            return std::nullopt;
        return number;
    }
    return std::nullopt;
}

}  // namespace kestrelon::native
