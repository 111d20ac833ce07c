#include "kestrelon/workbuddy/data_files.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/system_error.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/usage/json_pointer.hpp"
#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::workbuddy {

namespace fs = std::filesystem;
using nlohmann::json;
using usage::ProviderError;
using usage::ProviderErrorKind;

namespace {

std::optional<std::string> home_folder(const platform::Environment& environment) {
    auto home = environment.get("HOME");
    if (!home)
        home = environment.get("USERPROFILE");
    if (!home || home->empty())
        return std::nullopt;
    return home;
}

bool names_regular_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

struct FieldPointers {
    std::optional<std::string> WorkBuddyAccountFields::*field;
    std::string_view record_key;
    std::array<std::string_view, 3> pointers;
    std::size_t count;
};

constexpr std::array<FieldPointers, 6> kFieldPointers{{
    {&WorkBuddyAccountFields::uid, "uid", {"/account/uid", "/user/uid", "/uid"}, 3},
    {&WorkBuddyAccountFields::type, "type", {"/account/type", "/user/type", "/type"}, 3},
    {&WorkBuddyAccountFields::edition_type,
     "editionType",
     {"/account/editionType", "/user/editionType", "/editionType"},
     3},
    {&WorkBuddyAccountFields::enterprise_id,
     "enterpriseId",
     {"/account/enterpriseId", "/enterpriseId", "/enterprise/id"},
     3},
    {&WorkBuddyAccountFields::tenant_id, "tenantId", {"/account/tenantId", "/tenantId", "/tenant/id"}, 3},
    {&WorkBuddyAccountFields::domain, "domain", {"/account/domain", "/domain", ""}, 2},
}};

struct Edition {
    std::string_view edition;
    std::string_view plan;
};

constexpr std::array<Edition, 8> kEditions{{
    {"pro", "Standard"},
    {"free", "Free"},
    {"youth", "Youth"},
    {"advanced", "Advanced"},
    {"flagship", "Ultimate"},
    {"ultimate", "Enterprise SaaS"},
    {"pro_trial", "Standard Trial"},
    {"exclusive", "Enterprise Dedicated"},
}};

}  // namespace

std::optional<fs::path> workbuddy_data_dir(const platform::Environment& environment) {
    for (const char* name :
         {"KESTRELON_WORKBUDDY_CONFIG_DIR", "WORKBUDDY_CONFIG_DIR", "CODEBUDDY_CONFIG_DIR"}) {
        if (auto value = environment.get(name)) {
            if (value->empty())
                return std::nullopt;
            return fs::path(*value);
        }
    }
    auto home = home_folder(environment);
    if (!home)
        return std::nullopt;
    return fs::path(*home) / ".workbuddy";
}

std::optional<fs::path> workbuddy_extension_auth_dir(const platform::Environment& environment) {
    const fs::path tail = fs::path("CodeBuddyExtension") / "Data" / "Public" / "auth";
    if (auto local = environment.get_non_empty("LOCALAPPDATA"))
        return fs::path(*local) / tail;
    // A relative XDG_DATA_HOME is to be ignored, as the base directory rules say.
    if (auto data_home = environment.get_non_empty("XDG_DATA_HOME");
        data_home && fs::path(*data_home).is_absolute())
        return fs::path(*data_home) / tail;
    auto home = home_folder(environment);
    if (!home)
        return std::nullopt;
    return fs::path(*home) / ".local" / "share" / tail;
}

fs::path workbuddy_auth_info_path(const fs::path& data_dir, const platform::Environment& environment) {
    std::vector<fs::path> candidates{data_dir / "auth" / "workbuddy-desktop.info",
                                     data_dir / "auth" / "auth.info"};
    if (auto extension = workbuddy_extension_auth_dir(environment)) {
        candidates.push_back(*extension / "workbuddy-desktop.info");
        candidates.push_back(*extension / "auth.info");
    }
    for (const auto& candidate : candidates) {
        if (names_regular_file(candidate))
            return candidate;
    }
    return candidates.front();
}

usage::ProviderResult<std::optional<json>> read_workbuddy_json(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    if (::stat(path.c_str(), &status) != 0)
        return std::unexpected(
            ProviderError{ProviderErrorKind::Operation,
                          "Could not inspect WorkBuddy data: " + platform::system_error_text(errno)});
    const auto too_large =
        ProviderError{ProviderErrorKind::InvalidData, "WorkBuddy data file is unexpectedly large"};
    if (static_cast<std::uint64_t>(status.st_size) > kWorkBuddyFileLimit)
        return std::unexpected(too_large);
    auto bytes = platform::read_bounded(path, kWorkBuddyFileLimit);
    if (!bytes) {
        // The file grew between the look and the read.
        if (bytes.error().kind == platform::ErrorKind::TooLarge)
            return std::unexpected(too_large);
        return std::unexpected(ProviderError{ProviderErrorKind::Operation,
                                             "Could not read WorkBuddy data: " + bytes.error().message});
    }
    auto value = usage::parse_outside_json(*bytes);
    if (!value)
        return std::unexpected(
            ProviderError{ProviderErrorKind::InvalidData, "Invalid WorkBuddy data: " + value.error()});
    return std::optional<json>(std::move(*value));
}

const json& workbuddy_snapshot_record(const json& snapshot) {
    if (snapshot.is_object()) {
        if (auto primary = snapshot.find("primary"); primary != snapshot.end())
            return *primary;
    }
    return snapshot;
}

std::optional<std::string> workbuddy_record_text(const json& record, const std::string& key) {
    if (!record.is_object())
        return std::nullopt;
    auto found = record.find(key);
    if (found == record.end() || !found->is_string())
        return std::nullopt;
    auto trimmed = platform::utf8::trim_white_space(found->get_ref<const std::string&>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

WorkBuddyAccountFields workbuddy_account_fields(const json* sign_in, const json* snapshot) {
    WorkBuddyAccountFields fields;
    for (const auto& entry : kFieldPointers) {
        auto& field = fields.*entry.field;
        if (sign_in != nullptr)
            field = usage::first_string_at(*sign_in, std::span(entry.pointers.data(), entry.count));
        if (!field && snapshot != nullptr)
            field =
                workbuddy_record_text(workbuddy_snapshot_record(*snapshot), std::string(entry.record_key));
    }
    return fields;
}

std::optional<std::string> workbuddy_plan_name(const std::optional<std::string>& edition_type) {
    if (!edition_type)
        return std::nullopt;
    const std::string lowered = platform::ascii::lower(platform::utf8::trim_white_space(*edition_type));
    for (const auto& edition : kEditions) {
        if (edition.edition == lowered)
            return std::string(edition.plan);
    }
    return std::nullopt;
}

}  // namespace kestrelon::workbuddy
