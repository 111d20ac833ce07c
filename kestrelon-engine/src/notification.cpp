#include "kestrelon/engine/notification.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/http_client_url.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/usage/json_pointer.hpp"
#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::engine {

using nlohmann::json;
namespace utf8 = platform::utf8;

namespace {

std::unexpected<NotificationError> fail(NotificationErrorKind kind, std::string detail = {}) {
    return std::unexpected(NotificationError{kind, std::move(detail)});
}

enum class WhiteSpace { Collapse, Keep };

// A service's text as our message shows it: at most kRejectionDetailLength characters, control
// characters (escape sequences, line breaks) dropped so that nothing the service sends can reach a
// page or the log as anything but plain text, ill-formed bytes as U+FFFD. With Collapse, runs of
// white space become one blank and none stays at either end, as for an error status's body.
std::string shown_service_text(std::string_view raw, WhiteSpace white_space) {
    const std::string text = utf8::repair(raw);
    std::string shown;
    std::size_t count = 0;
    bool pending_blank = false;
    for (std::size_t index = 0; index < text.size() && count < kRejectionDetailLength;) {
        const utf8::Decoded scalar = utf8::decode(text, index);
        const std::string_view piece(text.data() + index, scalar.length);
        index += scalar.length;
        if (white_space == WhiteSpace::Collapse && utf8::is_white_space(scalar.value)) {
            pending_blank = !shown.empty();
            continue;
        }
        if (utf8::is_control(scalar.value))
            continue;
        if (pending_blank && ++count < kRejectionDetailLength)
            shown += ' ';
        else if (pending_blank)
            return shown + ' ';
        pending_blank = false;
        shown += piece;
        ++count;
    }
    return shown;
}

// An error status's body as the message shows it; "empty response" when nothing is left.
std::string rejection_detail(std::string_view body) {
    std::string shown = shown_service_text(body, WhiteSpace::Collapse);
    return shown.empty() ? std::string("empty response") : shown;
}

// --- The webhook URL is the bot's credential ---------------------------------------------------

// The spellings of the webhook URL an error text might quote: as given, trimmed, as the parser
// wrote it back, and its path and query, which hold the token.
class UrlRedactor {
public:
    void add(std::string_view text) {
        // A bare "/" or a one-letter query would blank out harmless text and protects nothing.
        if (text.size() > 1)
            needles_.emplace_back(text);
    }

    std::string apply(std::string text) const {
        auto needles = needles_;
        // Longer spellings first, so the whole URL goes as one piece rather than around its path.
        std::ranges::sort(needles, [](const auto& a, const auto& b) { return a.size() > b.size(); });
        for (const auto& needle : needles) {
            for (auto at = text.find(needle); at != std::string::npos;
                 at = text.find(needle, at + kPlaceholder.size()))
                text.replace(at, needle.size(), kPlaceholder);
        }
        return text;
    }

private:
    static constexpr std::string_view kPlaceholder = "[webhook URL]";
    std::vector<std::string> needles_;
};

// --- Signing -----------------------------------------------------------------------------------

// Wipes key material when it goes out of scope, on every return path.
struct Cleansed {
    std::string& text;
    ~Cleansed() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

std::string notification_error_text(const NotificationError& error) {
    switch (error.kind) {
        case NotificationErrorKind::EmptyWebhookUrl:
            return "Webhook URL is empty.";
        case NotificationErrorKind::InvalidWebhookUrl:
            return "Webhook URL must be a valid HTTPS URL.";
        case NotificationErrorKind::EmptySigningSecret:
            return "Signing secret is empty.";
        case NotificationErrorKind::RequestBuild:
            return "Could not build notification request: " + error.detail;
        case NotificationErrorKind::Transport:
            return "Notification transport failed: " + error.detail;
        case NotificationErrorKind::Rejected:
            return "Notification service rejected the request: " + error.detail;
    }
    return error.detail;
}

std::string sign_notification(std::string_view timestamp, std::string_view secret) {
    std::string key;
    Cleansed wipe_key{key};
    key.reserve(timestamp.size() + 1 + secret.size());
    key.append(timestamp).append("\n").append(secret);

    std::array<unsigned char, 32> mac{};
    std::size_t mac_length = 0;
    // EVP_Q_mac takes the key's length as size_t, so a secret of any length is keyed as given.
    static const unsigned char kEmptyMessage = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), &kEmptyMessage, 0,
                  mac.data(), mac.size(), &mac_length) == nullptr ||
        mac_length != mac.size())
        return {};  // Only an OpenSSL without HMAC-SHA256 gets here; the sender refuses to post.

    std::array<unsigned char, 45> encoded{};  // 4 * ceil(32 / 3) characters and a NUL
    const int length = EVP_EncodeBlock(encoded.data(), mac.data(), static_cast<int>(mac.size()));
    return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
}

std::expected<void, NotificationError> check_notification_reply(std::string_view reply) {
    if (utf8::trim_white_space(reply).empty())
        return {};
    // A body that is not JSON at all still counts as delivered.
    const auto parsed = usage::parse_outside_json(reply);
    if (!parsed || !parsed->is_object())
        return {};
    const json& body = *parsed;

    auto member = body.find("code");
    if (member == body.end())
        member = body.find("StatusCode");
    if (member == body.end())
        return {};
    const auto code = usage::json_int64(*member);
    if (!code || *code == 0)
        return {};

    for (const char* key : {"msg", "message", "StatusMessage"}) {
        const auto text = body.find(key);
        if (text == body.end() || !text->is_string())
            continue;
        // The service's own words, blanks as sent, but cut and without control characters like an
        // error body; a text of nothing else counts as empty.
        std::string shown = shown_service_text(text->get_ref<const std::string&>(), WhiteSpace::Keep);
        if (shown.empty())
            break;
        return fail(NotificationErrorKind::Rejected, std::move(shown));
    }
    return fail(NotificationErrorKind::Rejected, "service code " + std::to_string(*code));
}

std::expected<void, NotificationError> send_notification(const SendNotificationParams& params,
                                                         const NotificationSeams& seams) {
    const std::string_view url_text = utf8::trim_white_space(params.webhook_url);
    if (url_text.empty())
        return fail(NotificationErrorKind::EmptyWebhookUrl);
    const auto url = platform::parse_absolute_url(url_text);
    if (!url || url->scheme != "https")
        return fail(NotificationErrorKind::InvalidWebhookUrl);

    UrlRedactor redactor;
    redactor.add(params.webhook_url);
    redactor.add(url_text);
    redactor.add(url->text);
    redactor.add(url->path);
    if (url->query) {
        redactor.add(url->path + "?" + *url->query);
        redactor.add(*url->query);
    }
    const auto failed = [&](NotificationErrorKind kind, std::string detail) {
        return fail(kind, redactor.apply(std::move(detail)));
    };

    json body{{"msg_type", "text"}, {"content", {{"text", params.text}}}};
    if (params.signature_verification_enabled) {
        if (utf8::trim_white_space(params.signing_secret).empty())
            return fail(NotificationErrorKind::EmptySigningSecret);
        const std::string timestamp = std::to_string(seams.unix_seconds());
        std::string sign = sign_notification(timestamp, params.signing_secret);
        if (sign.empty())
            return fail(NotificationErrorKind::RequestBuild, "the signature could not be computed");
        body["timestamp"] = timestamp;
        body["sign"] = std::move(sign);
    }
    std::string payload;
    try {
        payload = body.dump();
    } catch (const json::exception&) {
        // Only a text built in the process can hold such bytes; parsed parameters cannot.
        return fail(NotificationErrorKind::RequestBuild, "the message text is not valid UTF-8");
    }

    platform::HttpClientOptions options;
    options.connect_timeout = kNotificationTimeout;
    options.total_timeout = kNotificationTimeout;
    // A redirect would carry the post, and perhaps the token in its new URL, somewhere the user
    // never named; the 3xx status is answered as a refusal instead.
    options.redirects = platform::RedirectPolicy::DoNotFollow;
    options.body_cap = kNotificationReplyCap;
    auto client = seams.http_client_factory(options);
    if (!client)
        return failed(NotificationErrorKind::RequestBuild, client.error().message);
    if (!*client)
        return fail(NotificationErrorKind::RequestBuild, "no HTTP client was made");

    platform::HttpRequest request{
        .method = "POST",
        .url = url->text,
        .headers = {{"Content-Type", "application/json"}},
        .body = std::move(payload),
    };
    auto reply = (*client)->send(request);
    long status = 0;
    std::string reply_body;
    if (reply) {
        status = reply->status;
        reply_body = utf8::repair(reply->body);
    } else if (reply.error().kind == platform::HttpErrorKind::TooLarge && reply.error().status) {
        // The status arrived; the body could not be read within the cap, so it counts as empty.
        status = *reply.error().status;
    } else {
        return failed(NotificationErrorKind::Transport, reply.error().message);
    }

    if (status >= 200 && status <= 299) {
        auto verdict = check_notification_reply(reply_body);
        if (!verdict)
            return failed(verdict.error().kind, std::move(verdict.error().detail));
        return {};
    }
    // A redirect's body is boilerplate at best; what the user needs to know is that the address
    // moved and that we did not follow it.
    if (status >= 300 && status <= 399)
        return fail(NotificationErrorKind::Rejected,
                    "redirect (HTTP " + std::to_string(status) + ") not followed");
    // A service that echoes the URL must not have it cut to a partial token by the length limit.
    return failed(NotificationErrorKind::Rejected, rejection_detail(redactor.apply(std::move(reply_body))));
}

std::expected<json, EngineError> notifications_send(Engine& engine, const json& params) {
    auto request = read_send_notification_params(params);
    if (!request)
        return std::unexpected(EngineError{"invalid_params", request.error()});
    Cleansed wipe_secret{request->signing_secret};
    const platform::Clock& clock = engine.clock();
    const NotificationSeams seams{engine.http_client_factory(), [&clock] { return clock.unix_seconds(); }};
    if (auto sent = send_notification(*request, seams); !sent)
        return std::unexpected(EngineError{"notification_error", notification_error_text(sent.error())});
    return json{{"sent", true}};
}

}  // namespace kestrelon::engine
