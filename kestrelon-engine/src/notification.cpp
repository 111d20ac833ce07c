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

namespace kestrelon::engine {

using nlohmann::json;

namespace {

std::unexpected<NotificationError> fail(NotificationErrorKind kind, std::string detail = {}) {
    return std::unexpected(NotificationError{kind, std::move(detail)});
}

// --- Text from outside, read as UTF-8 -------------------------------------------------------

constexpr char32_t kReplacement = 0xFFFD;

// The scalar value at `index` and its length, or length 0 when the bytes there are not a
// well-formed sequence (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
// `valid_prefix` tells how many bytes form the start of a well-formed sequence that was cut off,
// so that an ill-formed run is replaced by one U+FFFD as decoders commonly do.
struct Scalar {
    char32_t value = 0;
    std::size_t length = 0;
    std::size_t valid_prefix = 1;
};

Scalar decode_at(std::string_view text, std::size_t index) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(index);
    if (lead < 0x80)
        return {lead, 1, 1};
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {};
    }
    for (std::size_t offset = 1; offset < length; ++offset) {
        if (index + offset >= text.size())
            return {0, 0, offset};
        const unsigned char next = byte(index + offset);
        const unsigned char min = offset == 1 ? low : 0x80;
        const unsigned char max = offset == 1 ? high : 0xBF;
        if (next < min || next > max)
            return {0, 0, offset};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length, length};
}

std::vector<char32_t> decode_lossy(std::string_view text) {
    std::vector<char32_t> scalars;
    scalars.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        const Scalar scalar = decode_at(text, index);
        scalars.push_back(scalar.length == 0 ? kReplacement : scalar.value);
        index += scalar.length == 0 ? scalar.valid_prefix : scalar.length;
    }
    return scalars;
}

void append_utf8(std::string& out, char32_t value) {
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (value >> 18));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

std::string encode(const std::vector<char32_t>& scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t value : scalars)
        append_utf8(out, value);
    return out;
}

// The characters Unicode gives the White_Space property, which is what users mean by blanks
// around a pasted URL or secret.
bool is_white_space(char32_t value) {
    return (value >= 0x09 && value <= 0x0D) || value == 0x20 || value == 0x85 || value == 0xA0 ||
           value == 0x1680 || (value >= 0x2000 && value <= 0x200A) || value == 0x2028 || value == 0x2029 ||
           value == 0x202F || value == 0x205F || value == 0x3000;
}

// `text` without leading and trailing white space. Ill-formed bytes are not white space and
// stay where they are.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Scalar scalar = decode_at(text, begin);
        if (scalar.length == 0 || !is_white_space(scalar.value))
            break;
        begin += scalar.length;
    }
    std::size_t end = begin;
    for (std::size_t index = begin; index < text.size();) {
        const Scalar scalar = decode_at(text, index);
        const std::size_t step = scalar.length == 0 ? scalar.valid_prefix : scalar.length;
        if (scalar.length == 0 || !is_white_space(scalar.value))
            end = index + step;
        index += step;
    }
    return text.substr(begin, end - begin);
}

// An error status's body as the message shows it: runs of white space as one blank, none at the
// ends, at most kRejectionDetailLength characters.
std::string rejection_detail(std::string_view body) {
    std::vector<char32_t> collapsed;
    bool pending_blank = false;
    for (char32_t value : decode_lossy(body)) {
        if (is_white_space(value)) {
            pending_blank = !collapsed.empty();
            continue;
        }
        if (pending_blank)
            collapsed.push_back(U' ');
        pending_blank = false;
        collapsed.push_back(value);
    }
    if (collapsed.size() > kRejectionDetailLength)
        collapsed.resize(kRejectionDetailLength);
    if (collapsed.empty())
        return "empty response";
    return encode(collapsed);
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

std::optional<std::int64_t> service_code(const json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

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
    if (trim_white_space(reply).empty())
        return {};
    // A body that is not JSON at all still counts as delivered; parsing does not recurse, and
    // the reply is capped well before its nesting could matter.
    const json body = json::parse(reply, nullptr, false);
    if (!body.is_object())
        return {};

    auto member = body.find("code");
    if (member == body.end())
        member = body.find("StatusCode");
    if (member == body.end())
        return {};
    const auto code = service_code(*member);
    if (!code || *code == 0)
        return {};

    for (const char* key : {"msg", "message", "StatusMessage"}) {
        const auto text = body.find(key);
        if (text == body.end() || !text->is_string())
            continue;
        if (text->get_ref<const std::string&>().empty())
            break;
        return fail(NotificationErrorKind::Rejected, text->get<std::string>());
    }
    return fail(NotificationErrorKind::Rejected, "service code " + std::to_string(*code));
}

std::expected<void, NotificationError> send_notification(const SendNotificationParams& params,
                                                         const NotificationSeams& seams) {
    const std::string_view url_text = trim_white_space(params.webhook_url);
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
        if (trim_white_space(params.signing_secret).empty())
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
        reply_body = encode(decode_lossy(reply->body));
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
    // A service that echoes the URL must not have it cut to a partial token by the length limit.
    return failed(NotificationErrorKind::Rejected, rejection_detail(redactor.apply(std::move(reply_body))));
}

std::expected<json, EngineError> notifications_send(Engine& engine, const json& params) {
    auto request = read_send_notification_params(params);
    if (!request)
        return std::unexpected(EngineError{"invalid_params", request.error()});
    Cleansed wipe_secret{request->signing_secret};
    const NotificationSeams seams{engine.http_client_factory(), platform::unix_time_seconds};
    if (auto sent = send_notification(*request, seams); !sent)
        return std::unexpected(EngineError{"notification_error", notification_error_text(sent.error())});
    return json{{"sent", true}};
}

}  // namespace kestrelon::engine
