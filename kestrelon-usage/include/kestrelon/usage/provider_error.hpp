#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestrelon::usage {

// Kinds in their numbering order; the order is part of the protocol.
enum class ProviderErrorKind {
    InvalidIdentifier,
    DuplicateProvider,
    ProviderNotFound,
    CapabilityUnsupported,
    Unavailable,
    InvalidData,
    Operation,
};

// Every provider failure is one of these values: a kind that decides the engine error code and one
// English text that the user sees inside the display text.
struct ProviderError {
    ProviderErrorKind kind;
    std::string text;

    bool operator==(const ProviderError&) const = default;
};

template <typename T>
using ProviderResult = std::expected<T, ProviderError>;

// The text shown to the user, such as "provider codex is not registered".
std::string provider_error_display(const ProviderError& error);

// The engine error code of a kind, such as "provider_not_found".
std::string_view provider_error_code(ProviderErrorKind kind);

// The kind's name as written in the debug form ("DuplicateProvider").
std::string_view provider_error_kind_name(ProviderErrorKind kind);

// The debug form used by fatal start-up messages: DuplicateProvider("claude_code").
std::string provider_error_debug(const ProviderError& error);

// Only Unavailable and Operation failures may go away when asked again later.
bool provider_error_retryable(ProviderErrorKind kind);

}  // namespace kestrelon::usage
