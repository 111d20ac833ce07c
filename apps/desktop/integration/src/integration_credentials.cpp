/*
 * Reads, saves and deletes one credential text in the credential store, splits that text into its
 * tokens, and hides the tokens in text meant for display. The stored text takes two forms: a bare
 * X-Token, or a JSON object that carries an X-Token and a device token. Reading hands back the raw
 * text once its UTF-8 is checked; the split happens separately, in parse_integration_credential,
 * which redaction also uses to find what to mask. Failures travel as ready-made message strings,
 * not as error codes.
 */
#include "kestrelon/integration/integration_credentials.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/text_replace.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::integration {

namespace {

constexpr std::size_t kDeviceTokenLength = 70;  // the prefix and 64 hexadecimal digits

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The decoder's words for the first byte sequence that is not UTF-8: how many bytes from where it
// starts belong to the broken sequence, or that the text ends inside a character.
std::string broken_sequence_text(std::string_view text, std::size_t index) {
    // Bytes are compared as unsigned because plain char may be signed, and 0xE2 would then be
    // negative and match no range.
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const auto invalid = [&](std::size_t length) {
        return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
               std::to_string(index);
    };
    const unsigned char lead = byte(index);
    // The lead byte fixes the total length and the range allowed for the second byte. For example,
    // 0xED lowers the upper bound to 0x9F, so ED A0 is reported as a broken sequence of 1 byte.
    std::size_t needed = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // A continuation byte, 0xC0, 0xC1 or anything above 0xF4 cannot start a character, so that
        // byte alone is the broken sequence.
        return invalid(1);
    }
    for (std::size_t length = 1; length < needed; ++length) {
        // Running out of text is checked before the next byte is read. E2 82 at the end of the
        // text is incomplete, while E2 82 41 is an invalid sequence of 2 bytes, since 41 is where
        // it breaks.
        if (index + length >= text.size())
            return "incomplete utf-8 byte sequence from index " + std::to_string(index);
        const unsigned char next = byte(index + length);
        // Only the byte after the lead has a narrower range (no overlong forms, no surrogates).
        const bool fits = length == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        if (!fits)
            return invalid(length);
    }
    return invalid(1);
}

// Walks the text one character at a time and returns the message for the first broken sequence, or
// nullopt when the whole text is UTF-8. Empty text passes.
std::optional<std::string> utf8_error(std::string_view text) {
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t length = platform::utf8::sequence_length(text, index);
        // A length of zero marks a broken sequence. It has to leave the loop here, because adding
        // zero to the index would never advance.
        if (length == 0)
            return broken_sequence_text(text, index);
        index += length;
    }
    return std::nullopt;
}

std::string store_failure(std::string_view action, const platform::Error& error) {
    return "Secret Service could not " + std::string(action) + " the X-Token (" + error.message + ").";
}

}  // namespace

// The type test must come first, since get_ref throws on a value that is not a string. Just the
// prefix is checked, not the length or the characters after it.
bool is_x_token(const nlohmann::json& value) {
    return value.is_string() && value.get_ref<const std::string&>().starts_with(kXTokenPrefix);
}

bool is_device_token(const nlohmann::json& value) {
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    // Length and prefix are tested before the digits, so the iterator that skips the prefix stays
    // inside the text. Upper and lower case digits both pass.
    return text.size() == kDeviceTokenLength && text.starts_with(kDeviceTokenPrefix) &&
           std::all_of(text.begin() + kDeviceTokenPrefix.size(), text.end(), is_hex_digit);
}

IntegrationCredentials::IntegrationCredentials(std::shared_ptr<platform::CredentialStore> store,
                                               CredentialTargets targets)
    : store_(std::move(store)), targets_(std::move(targets)) {}

// Three outcomes: an error message, an empty optional when the store has no credential, or the
// saved text. Text that is not UTF-8 counts as an error, and its message names the byte index
// instead of the Secret Service.
std::expected<std::optional<std::string>, std::string> IntegrationCredentials::read_x_token() const {
    auto text = store_->get(targets_.x_token);
    if (!text)
        return std::unexpected(store_failure("read", text.error()));
    if (*text) {
        if (auto broken = utf8_error(**text))
            return std::unexpected(std::move(*broken));
    }
    return std::move(*text);
}

// Stores the text as given; its form is not checked here, so a caller that needs a well-formed
// credential must check it first.
std::expected<void, std::string> IntegrationCredentials::save_x_token(
    std::string_view credential_text) const {
    if (auto saved = store_->set(targets_.x_token, credential_text); !saved)
        return std::unexpected(store_failure("save", saved.error()));
    return {};
}

std::expected<void, std::string> IntegrationCredentials::delete_x_token() const {
    if (auto removed = store_->remove(targets_.x_token); !removed)
        return std::unexpected(store_failure("delete", removed.error()));
    return {};
}

std::expected<IntegrationTokens, std::string> parse_integration_credential(std::string_view credential_text) {
    // Text that does not begin with a brace is taken whole as the X-Token, without a prefix check
    // and with no device token.
    if (!credential_text.starts_with('{'))
        return IntegrationTokens{std::string(credential_text), std::nullopt};
    auto document = usage::parse_outside_json(credential_text);
    if (!document || !document->is_object())
        return std::unexpected(damaged_credential_error());
    const auto x_token = document->find("xToken");
    const auto device_token = document->find("deviceToken");
    // Both keys must be present and well formed. One bad token rejects the whole credential, so a
    // caller never gets half of a pair. The end tests come first because the iterators are
    // dereferenced after them.
    if (x_token == document->end() || device_token == document->end() || !is_x_token(*x_token) ||
        !is_device_token(*device_token))
        return std::unexpected(damaged_credential_error());
    return IntegrationTokens{x_token->get<std::string>(), device_token->get<std::string>()};
}

std::string damaged_credential_error() {
    return "The saved X-Token credential is damaged. Save the connection again.";
}

std::string x_token_missing_error() {
    return "The X-Token is missing.";
}

std::string redact_integration_tokens(std::string_view text, std::string_view credential_text) {
    std::string redacted(text);
    if (credential_text.empty())
        return redacted;
    // The whole text goes first. If the tokens inside a JSON credential were masked before it, the
    // full text would no longer match and its remains would stay in the message.
    platform::replace_all(redacted, credential_text, kTokenMask);
    // A damaged credential has no tokens of its own to find; the whole text was replaced above.
    if (auto tokens = parse_integration_credential(credential_text)) {
        platform::replace_all(redacted, tokens->x_token, kTokenMask);
        if (tokens->device_token)
            platform::replace_all(redacted, *tokens->device_token, kTokenMask);
    }
    return redacted;
}

std::string redacted_error_text(std::string_view credential_text, const platform::HttpError& error) {
    return redact_integration_tokens(error.message, credential_text);
}

// Works on a single line and drops all of it on a match, so the value cannot survive in any
// position. Case and underscores are folded first: X_TOKEN=abc becomes x-token=abc and matches.
// Lines that do not match come back unfolded.
std::string mask_x_token(std::string_view line) {
    std::string folded = platform::ascii::lower(line);
    std::ranges::replace(folded, '_', '-');
    // The second name needs its own search, because x-kestrelon-token does not contain x-token.
    if (folded.find("x-token") != std::string::npos || folded.find("x-kestrelon-token") != std::string::npos)
        return "X-Token: " + std::string(kTokenMask);
    return std::string(line);
}

}  // namespace kestrelon::integration
