/*
 * Maps a provider error to its outward forms: a sentence for display, a stable code, the kind's
 * name, a debug form and whether a retry makes sense. Each switch lists the kinds without a
 * default, so a compiler that warns about unhandled enumerators can point out a new one. The
 * return after each switch serves values outside the enumeration.
 */
#include "kestrelon/usage/provider_error.hpp"

#include "kestrelon/usage/quoted.hpp"

namespace kestrelon::usage {

std::string provider_error_display(const ProviderError& error) {
    switch (error.kind) {
        case ProviderErrorKind::InvalidIdentifier:
            return "invalid provider or instance identifier: " + error.text;
        case ProviderErrorKind::DuplicateProvider:
            return "provider " + error.text + " is already registered";
        case ProviderErrorKind::ProviderNotFound:
            return "provider " + error.text + " is not registered";
        case ProviderErrorKind::CapabilityUnsupported:
            return "provider capability is not supported: " + error.text;
        case ProviderErrorKind::Unavailable:
            return "provider is unavailable: " + error.text;
        case ProviderErrorKind::InvalidData:
            return "provider returned invalid data: " + error.text;
        case ProviderErrorKind::Operation:
            return "provider operation failed: " + error.text;
    }
    // No wording fits an unknown kind, so the bare text is returned.
    return error.text;
}

// Codes are coarser than kinds: InvalidIdentifier and InvalidData share one, so a kind cannot be
// recovered from its code.
std::string_view provider_error_code(ProviderErrorKind kind) {
    switch (kind) {
        case ProviderErrorKind::InvalidIdentifier:
        case ProviderErrorKind::InvalidData:
            return "provider_invalid_data";
        case ProviderErrorKind::DuplicateProvider:
            return "provider_duplicate";
        case ProviderErrorKind::ProviderNotFound:
            return "provider_not_found";
        case ProviderErrorKind::CapabilityUnsupported:
            return "capability_unsupported";
        case ProviderErrorKind::Unavailable:
            return "provider_unavailable";
        case ProviderErrorKind::Operation:
            return "provider_error";
    }
    // An unknown kind gets the same code as Operation.
    return "provider_error";
}

std::string_view provider_error_kind_name(ProviderErrorKind kind) {
    switch (kind) {
        case ProviderErrorKind::InvalidIdentifier:
            return "InvalidIdentifier";
        case ProviderErrorKind::DuplicateProvider:
            return "DuplicateProvider";
        case ProviderErrorKind::ProviderNotFound:
            return "ProviderNotFound";
        case ProviderErrorKind::CapabilityUnsupported:
            return "CapabilityUnsupported";
        case ProviderErrorKind::Unavailable:
            return "Unavailable";
        case ProviderErrorKind::InvalidData:
            return "InvalidData";
        case ProviderErrorKind::Operation:
            return "Operation";
    }
    return "Operation";
}

// Joins the kind's name and the quoted text: an Unavailable error gives "Unavailable(", then what
// `debug_quoted` makes of the text, then ")".
std::string provider_error_debug(const ProviderError& error) {
    return std::string(provider_error_kind_name(error.kind)) + "(" + debug_quoted(error.text) + ")";
}

// Only these two kinds count as passing; a kind added later is not retryable until it is named
// here.
bool provider_error_retryable(ProviderErrorKind kind) {
    return kind == ProviderErrorKind::Unavailable || kind == ProviderErrorKind::Operation;
}

}  // namespace kestrelon::usage
