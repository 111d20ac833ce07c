/*
 * Converts the stored integration settings to and from their JSON file text, and maps the provider
 * texts in them to ids and connector names. One field table drives both directions: the writer
 * visits its member pointers to build the document, and the strict reader receives the same table.
 * A key added there is therefore written and read together. The provider functions share a second
 * table and one lookup, which drops unknown texts and duplicates before a caller picks the column
 * it needs.
 */
#include "kestrelon/integration/stored_integration.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "kestrelon/usage/record_reader.hpp"

namespace kestrelon::integration {

namespace {

using nlohmann::ordered_json;
using usage::Field;
using usage::FieldType;
using usage::Presence;
using S = StoredIntegration;

// The file's keys in the order the writer puts them. A key whose value may be null is Nullable;
// the others refuse null (Optional), as a saved file never holds it for them.
const std::array kFields{
    Field<S>{"endpoint", FieldType::String, Presence::Optional, &S::endpoint},
    Field<S>{"userId", FieldType::String, Presence::Optional, &S::user_id},
    Field<S>{"userName", FieldType::String, Presence::Optional, &S::user_name},
    Field<S>{"enrollmentEndpoint", FieldType::String, Presence::Nullable, &S::enrollment_endpoint},
    Field<S>{"maskedInvitationCode", FieldType::String, Presence::Nullable, &S::masked_invitation_code},
    Field<S>{"basicEnabled", FieldType::Boolean, Presence::Optional, &S::basic_enabled},
    Field<S>{"basicProviderIds", FieldType::StringList, Presence::Optional, &S::basic_provider_ids},
    Field<S>{"basicProviderSelectionInitialized", FieldType::Boolean, Presence::Optional,
             &S::basic_provider_selection_initialized},
    Field<S>{"basicPerAgentControlsMigrated", FieldType::Boolean, Presence::Optional,
             &S::basic_per_agent_controls_migrated},
    Field<S>{"enhancedEnabled", FieldType::Boolean, Presence::Optional, &S::enhanced_enabled},
    Field<S>{"lastBasicCollectedAt", FieldType::U64, Presence::Nullable, &S::last_basic_collected_at},
    Field<S>{"lastBasicReportedAt", FieldType::U64, Presence::Nullable, &S::last_basic_reported_at},
    Field<S>{"lastBasicError", FieldType::String, Presence::Nullable, &S::last_basic_error},
    Field<S>{"lastEnhancedError", FieldType::String, Presence::Nullable, &S::last_enhanced_error},
    Field<S>{"enhancedVersion", FieldType::String, Presence::Nullable, &S::enhanced_version},
    Field<S>{"enhancedLatestVersion", FieldType::String, Presence::Nullable, &S::enhanced_latest_version},
    Field<S>{"enhancedVersionAvailability", FieldType::String, Presence::Nullable,
             &S::enhanced_version_availability},
    Field<S>{"enhancedLastCheckedAt", FieldType::U64, Presence::Nullable, &S::enhanced_last_checked_at},
    Field<S>{"enhancedUpdateError", FieldType::String, Presence::Nullable, &S::enhanced_update_error},
    Field<S>{"enhancedProviderIds", FieldType::StringList, Presence::Optional, &S::enhanced_provider_ids},
    Field<S>{"enhancedProviderSelectionInitialized", FieldType::Boolean, Presence::Optional,
             &S::enhanced_provider_selection_initialized},
    Field<S>{"enhancedPerAgentControlsMigrated", FieldType::Boolean, Presence::Optional,
             &S::enhanced_per_agent_controls_migrated},
};

// The overload for optionals below is more specialised, so overload resolution picks it for
// optional members and leaves plain strings, booleans and lists to this one.
template <typename T>
ordered_json file_value(const T& value) {
    return ordered_json(value);
}

// An empty optional is written as null rather than left out, which is why the keys of such members
// are Nullable in the table.
template <typename T>
ordered_json file_value(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The writer and the reader share the key order through kFields; the values come from the record's
// members in that order.
ordered_json settings_document(const S& s) {
    // The ordered JSON type keeps insertion order, so the file's keys follow the table rather than
    // the alphabet.
    ordered_json document = ordered_json::object();
    for (const auto& field : kFields) {
        std::visit(
            [&](auto member) {
                // The member variant can hold std::monostate, which is no member pointer. Without
                // this compile-time test the access through `s` would not compile for that
                // alternative.
                if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
                    document[std::string(field.key)] = file_value(s.*member);
                }
            },
            field.member);
    }
    return document;
}

// One accepted spelling. Several rows may share an `id`, so `text` is the lookup key and `id`
// tells whether two spellings mean the same provider.
struct KnownProvider {
    std::string_view text;
    std::string_view id;
    std::string_view connector_name;
};

// The texts collection accepts, compared exactly; "claude" is an older spelling of claude_code.
constexpr std::array kKnownProviders{
    KnownProvider{"kiro", "kiro", "kiro"},
    KnownProvider{"codex", "codex", "codex"},
    KnownProvider{"claude_code", "claude_code", "claude"},
    KnownProvider{"claude", "claude_code", "claude"},
    KnownProvider{"workbuddy", "workbuddy", "workbuddy"},
    KnownProvider{"qwenwork-cn", "qwenwork-cn", "qwenwork-cn"},
};

// Keeps the order in which providers first appear. For "claude", "codex", "claude_code", "other"
// it finds two rows: the one for claude_code, reached through "claude", and the one for codex. The
// pointers refer to the constant table and stay valid after the call.
std::vector<const KnownProvider*> known_providers(std::span<const std::string> provider_ids) {
    std::vector<const KnownProvider*> found;
    for (const std::string& text : provider_ids) {
        const auto known = std::ranges::find(kKnownProviders, std::string_view(text), &KnownProvider::text);
        if (known == kKnownProviders.end())
            continue;
        // Compared by id and not by text, since "claude" and "claude_code" are different rows for
        // one provider.
        if (std::ranges::any_of(found, [&](const KnownProvider* seen) { return seen->id == known->id; }))
            continue;
        found.push_back(&*known);
    }
    return found;
}

}  // namespace

// Two-space indentation, with characters outside ASCII written as they are instead of as escapes.
std::string write_stored_integration(const StoredIntegration& settings) {
    // Texts we store may have come from outside (a reply's error text); a byte that is not UTF-8 is
    // written as U+FFFD rather than failing the save.
    return settings_document(settings).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// A failed read passes on the reader's error text unchanged and yields no partly filled settings.
std::expected<StoredIntegration, std::string> read_stored_integration(std::string_view text) {
    static const usage::RecordPolicy policy{"StoredIntegration", usage::RecordShape::Object,
                                            usage::CheckOrder::AsGiven};
    auto read = usage::read_strict_record_into<StoredIntegration>(text, policy, kFields);
    if (!read)
        return std::unexpected(read.error());
    return std::move(read->first);
}

std::vector<std::string> known_provider_ids(std::span<const std::string> provider_ids) {
    std::vector<std::string> ids;
    for (const KnownProvider* known : known_providers(provider_ids))
        ids.emplace_back(known->id);
    return ids;
}

// Differs from the ids for Claude alone: both of its spellings give "claude" here and
// "claude_code" there.
std::vector<std::string> connector_agent_names(std::span<const std::string> provider_ids) {
    std::vector<std::string> names;
    for (const KnownProvider* known : known_providers(provider_ids))
        names.emplace_back(known->connector_name);
    return names;
}

// An empty list has two meanings. With the selection initialised it is a real choice of no agents
// and gives an empty result; without it, nothing has been chosen yet and codex is the default. A
// list holding just unknown texts also gives an empty result, not the default.
std::vector<std::string> enhanced_connector_agents(const StoredIntegration& settings) {
    if (!settings.enhanced_provider_ids.empty() || settings.enhanced_provider_selection_initialized)
        return connector_agent_names(settings.enhanced_provider_ids);
    return {"codex"};
}

std::uint64_t unix_time_seconds(const platform::Clock& clock) {
    return clock.unix_seconds();
}

std::string configuration_utf8_error() {
    return "The configuration file must contain valid UTF-8 text.";
}

}  // namespace kestrelon::integration
