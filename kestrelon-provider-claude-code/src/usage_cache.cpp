#include "kestrelon/claude_code/usage_cache.hpp"

#include <cmath>

#include <system_error>

#include "identity_fields.hpp"
#include "json_fields.hpp"
#include "kestrelon/claude_code/json_file.hpp"

namespace kestrelon::claude_code {

using nlohmann::json;
using usage::QuotaWindow;

namespace {

json percent_json(double value) {
    return std::isfinite(value) ? json(value) : json(nullptr);
}

detail::FieldResult<QuotaWindow> read_window(const json& value) {
    if (auto object = detail::expect_object(value, "QuotaWindow"); !object)
        return std::unexpected(object.error());
    QuotaWindow window;
    auto id = detail::required(value, "id", detail::read_string);
    if (!id)
        return std::unexpected(id.error());
    window.id = std::move(*id);
    auto role = detail::required(value, "role", detail::read_string);
    if (!role)
        return std::unexpected(role.error());
    window.role = std::move(*role);
    auto title = detail::nullable(value, "displayTitle", detail::read_string);
    if (!title)
        return std::unexpected(title.error());
    window.display_title = std::move(*title);
    auto used = detail::nullable(value, "usedPercent", detail::read_f64);
    if (!used)
        return std::unexpected(used.error());
    window.used_percent = *used;
    auto remaining = detail::nullable(value, "remainingPercent", detail::read_f64);
    if (!remaining)
        return std::unexpected(remaining.error());
    window.remaining_percent = *remaining;
    auto resets = detail::nullable(value, "resetsAt", detail::read_u64);
    if (!resets)
        return std::unexpected(resets.error());
    window.resets_at = *resets;
    auto duration = detail::nullable(value, "durationMinutes", detail::read_u64);
    if (!duration)
        return std::unexpected(duration.error());
    window.duration_minutes = *duration;
    return window;
}

}  // namespace

json write_cached_usage(const CachedUsage& usage) {
    json windows = json::array();
    for (const auto& window : usage.windows) {
        json entry{{"id", window.id}, {"role", window.role}};
        if (window.display_title)
            entry["displayTitle"] = *window.display_title;
        if (window.duration_minutes)
            entry["durationMinutes"] = *window.duration_minutes;
        if (window.remaining_percent)
            entry["remainingPercent"] = percent_json(*window.remaining_percent);
        if (window.resets_at)
            entry["resetsAt"] = *window.resets_at;
        if (window.used_percent)
            entry["usedPercent"] = percent_json(*window.used_percent);
        windows.push_back(std::move(entry));
    }
    return json{{"identity", usage.identity ? account_identity_json(*usage.identity) : json(nullptr)},
                {"observedAt", usage.observed_at},
                {"windows", std::move(windows)}};
}

std::expected<CachedUsage, std::string> read_cached_usage(const json& value) {
    if (auto object = detail::expect_object(value, "CachedUsage"); !object)
        return std::unexpected(object.error());
    CachedUsage usage;
    auto observed = detail::required(value, "observedAt", detail::read_u64);
    if (!observed)
        return std::unexpected(observed.error());
    usage.observed_at = *observed;
    const auto* windows = detail::member(value, "windows");
    if (windows == nullptr)
        return std::unexpected(detail::missing_field("windows"));
    if (!windows->is_array())
        return std::unexpected(detail::invalid_type(*windows, "a sequence"));
    for (const auto& element : *windows) {
        auto window = read_window(element);
        if (!window)
            return std::unexpected(window.error());
        usage.windows.push_back(std::move(*window));
    }
    auto identity = detail::nullable(value, "identity", detail::read_account_identity);
    if (!identity)
        return std::unexpected(identity.error());
    usage.identity = std::move(*identity);
    return usage;
}

usage::ProviderResult<CachedUsage> read_usage_cache_file(const std::filesystem::path& path) {
    auto value = read_json_file(path, kSmallJsonFileLimit);
    if (!value)
        return std::unexpected(value.error());
    auto usage = read_cached_usage(*value);
    if (!usage)
        return std::unexpected(usage::ProviderError{usage::ProviderErrorKind::InvalidData, usage.error()});
    return std::move(*usage);
}

usage::ProviderResult<void> write_usage_cache_file(const std::filesystem::path& path,
                                                   const CachedUsage& usage) {
    return write_private_json_file(path, write_cached_usage(usage));
}

void remove_usage_cache_file(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace kestrelon::claude_code
