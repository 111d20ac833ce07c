#include "kestrelon/claude_code/usage_cache.hpp"

#include <array>
#include <cmath>

#include <system_error>

#include "cache_fields.hpp"
#include "kestrelon/claude_code/json_file.hpp"

namespace kestrelon::claude_code {

using nlohmann::json;
using usage::QuotaWindow;

namespace {

json percent_json(double value) {
    return std::isfinite(value) ? json(value) : json(nullptr);
}

using usage::Field;
using usage::FieldType;
using usage::Presence;

detail::FieldResult<QuotaWindow> read_window(const json& value) {
    using W = QuotaWindow;
    static const std::array<Field<W>, 7> kFields{
        Field<W>{"id", FieldType::String, Presence::Required, &W::id},
        Field<W>{"role", FieldType::String, Presence::Required, &W::role},
        Field<W>{"displayTitle", FieldType::String, Presence::Nullable, &W::display_title},
        Field<W>{"usedPercent", FieldType::F64, Presence::Nullable, &W::used_percent},
        Field<W>{"remainingPercent", FieldType::F64, Presence::Nullable, &W::remaining_percent},
        Field<W>{"resetsAt", FieldType::U64, Presence::Nullable, &W::resets_at},
        Field<W>{"durationMinutes", FieldType::U64, Presence::Nullable, &W::duration_minutes},
    };
    return usage::read_record<W>(value, detail::cache_policy("QuotaWindow"), kFields);
}

detail::FieldResult<std::vector<QuotaWindow>> read_windows(const json& value) {
    if (!value.is_array())
        return std::unexpected("invalid type: " + usage::describe_json_value(value) +
                               ", expected a sequence");
    std::vector<QuotaWindow> windows;
    for (const auto& element : value) {
        auto window = read_window(element);
        if (!window)
            return std::unexpected(window.error());
        windows.push_back(std::move(*window));
    }
    return windows;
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
    using U = CachedUsage;
    static const std::array<Field<U>, 3> kFields{
        Field<U>{"observedAt", FieldType::U64, Presence::Required, &U::observed_at},
        Field<U>{
            "windows", FieldType::Custom, Presence::Required, {}, nullptr, detail::reads_as<read_windows>},
        Field<U>{"identity",
                 FieldType::Custom,
                 Presence::Nullable,
                 {},
                 nullptr,
                 detail::reads_as<detail::read_account_identity>},
    };
    auto usage = usage::read_record<U>(value, detail::cache_policy("CachedUsage"), kFields);
    if (!usage)
        return usage;
    usage->windows = *detail::checked_member<read_windows>(value, "windows");
    usage->identity = detail::checked_member<detail::read_account_identity>(value, "identity");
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
