#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/credential_store.hpp"

namespace kestrelon::desktop {

// Where the long-task notification channel keeps its two secrets: the webhook URL (it carries the
// bot's token) and the signing secret. Pages never get either back; they learn only whether each
// is set.
inline constexpr const char* kWebhookUrlCredential = "notification.webhookUrl";
inline constexpr const char* kSigningSecretCredential = "notification.signingSecret";

// `notification_channel_status`: whether a webhook URL and a signing secret are stored.
struct NotificationChannelStatus {
    bool configured = false;
    bool signing_secret_configured = false;

    // {"configured", "signingSecretConfigured"}.
    nlohmann::ordered_json to_json() const;
    bool operator==(const NotificationChannelStatus&) const = default;
};

// Posts one message: the engine's "notifications.send" with its params; its result or error text.
using NotificationSender = std::function<std::expected<nlohmann::json, std::string>(nlohmann::json params)>;

std::expected<NotificationChannelStatus, std::string> notification_channel_status(
    platform::CredentialStore& store);

// `save_notification_channel`: a non-empty value replaces the stored one (the URL without
// surrounding white space, the secret exactly as typed); a value not given, or empty, keeps it.
// Answers the status afterwards.
struct NotificationChannelInput {
    std::optional<std::string> webhook_url;
    std::optional<std::string> signing_secret;
};
std::expected<NotificationChannelStatus, std::string> save_notification_channel(
    platform::CredentialStore& store, const NotificationChannelInput& input);

// `clear_notification_channel`: removes the parts asked for; answers the status afterwards.
enum class ClearWebhookUrl { No, Yes };
enum class ClearSigningSecret { No, Yes };
std::expected<NotificationChannelStatus, std::string> clear_notification_channel(
    platform::CredentialStore& store, ClearWebhookUrl url, ClearSigningSecret secret);

// `send_task_notification`: the text to the stored channel, signed when the page says so (not
// signed when it does not). Answers {"sent": true} or the engine's error text, redacted.
std::expected<nlohmann::json, std::string> send_task_notification(
    platform::CredentialStore& store, const NotificationSender& send, const std::string& text,
    std::optional<bool> signature_verification_enabled);

// `test_notification_channel`: typed values (non-empty) win over stored ones, so a form can be
// tried before it is saved. Answers {"sent": true} or the engine's error text, redacted.
struct NotificationTest {
    NotificationChannelInput typed;
    bool signature_verification_enabled = false;
    std::string text;
};
std::expected<nlohmann::json, std::string> test_notification_channel(platform::CredentialStore& store,
                                                                     const NotificationSender& send,
                                                                     const NotificationTest& test);

// An error text as a page may see it: every spelling of the given URLs and secrets replaced
// ("[webhook URL]", "[signing secret]"), then masked as log texts are. Values shorter than four
// characters are left alone: they would blank out ordinary words and protect nothing.
std::string redact_channel_error(std::string_view text, const std::vector<std::string>& webhook_urls,
                                 const std::vector<std::string>& signing_secrets);

}  // namespace kestrelon::desktop
