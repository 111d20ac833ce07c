#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/engine/engine.hpp"
#include "kestrelon/engine/params.hpp"
#include "kestrelon/platform/http_client.hpp"

namespace kestrelon::engine {

// One post waits this long in all, connection included. The desktop runs it outside its engine lock
// (engine_method_needs_lock), so other engine calls go on meanwhile.
inline constexpr std::chrono::seconds kNotificationTimeout{30};
// A chat service answers with a few hundred bytes; anything longer is not read (it counts as empty).
inline constexpr std::size_t kNotificationReplyCap = 64 * 1024;
// How much of an error status's body, or of a refusing 2xx reply's message, goes into our message.
inline constexpr std::size_t kRejectionDetailLength = 240;

enum class NotificationErrorKind {
    EmptyWebhookUrl,
    InvalidWebhookUrl,
    EmptySigningSecret,
    RequestBuild,
    Transport,
    Rejected,
};

struct NotificationError {
    NotificationErrorKind kind;
    // The HTTP client's description (RequestBuild, Transport) or the service's (Rejected), with
    // the webhook URL taken out; empty for the other kinds.
    std::string detail;

    bool operator==(const NotificationError&) const = default;
};

// The text the user sees, e.g. "Webhook URL is empty." or
// "Notification service rejected the request: sign match fail".
std::string notification_error_text(const NotificationError& error);

// What one post reaches the outside world through.
struct NotificationSeams {
    platform::HttpClientFactory http_client_factory;
    // Whole Unix seconds, written into a signed message's "timestamp".
    std::function<std::uint64_t()> unix_seconds;
};

// Posts `params.text` to the webhook as a chat text message, signed when asked, and judges the
// reply. Nothing is retried, logged or kept: the URL carries the bot's token and the secret is the
// user's, so neither outlives the call nor appears in an error text.
std::expected<void, NotificationError> send_notification(const SendNotificationParams& params,
                                                         const NotificationSeams& seams);

// Base64 of HMAC-SHA256 keyed by timestamp, "\n" and the secret exactly as given, over an empty
// message: always 44 characters.
std::string sign_notification(std::string_view timestamp, std::string_view secret);

// Judges the body of a 2xx reply. Only an explicit non-zero integer "code" (or "StatusCode" when
// there is no "code") is a refusal: an empty body or one that is not a JSON object counts as
// delivered, because services in the field answer that way. The refusal's detail is the service's
// message cut to kRejectionDetailLength characters, without control characters.
std::expected<void, NotificationError> check_notification_reply(std::string_view reply);

// "notifications.send": reads SendNotificationParams, posts, answers {"sent": true}.
std::expected<nlohmann::json, EngineError> notifications_send(Engine& engine, const nlohmann::json& params);

}  // namespace kestrelon::engine
