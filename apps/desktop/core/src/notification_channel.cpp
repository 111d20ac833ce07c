#include "kestrelon/desktop/notification_channel.hpp"

#include <algorithm>

#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/platform/text_replace.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::desktop {

namespace {

constexpr std::size_t kShortestRedactedValue = 4;

// A stored text or nothing; an empty stored text counts as nothing.
std::expected<std::optional<std::string>, std::string> stored(platform::CredentialStore& store,
                                                              const char* name) {
    auto value = store.get(name);
    if (!value)
        return std::unexpected(value.error().message);
    if (*value && (*value)->empty())
        return std::optional<std::string>{};
    return std::move(*value);
}

// Both stored parts of the channel, each a text or nothing.
struct StoredChannel {
    std::optional<std::string> url;
    std::optional<std::string> secret;
};

std::expected<StoredChannel, std::string> stored_channel(platform::CredentialStore& store) {
    auto url = stored(store, kWebhookUrlCredential);
    if (!url)
        return std::unexpected(url.error());
    auto secret = stored(store, kSigningSecretCredential);
    if (!secret)
        return std::unexpected(secret.error());
    return StoredChannel{std::move(*url), std::move(*secret)};
}

std::expected<void, std::string> put(platform::CredentialStore& store, const char* name,
                                     std::string_view value) {
    if (auto done = store.set(name, value); !done)
        return std::unexpected(done.error().message);
    return {};
}

std::expected<void, std::string> drop(platform::CredentialStore& store, const char* name) {
    if (auto done = store.remove(name); !done)
        return std::unexpected(done.error().message);
    return {};
}

std::string typed_url(const std::optional<std::string>& url) {
    return url ? std::string(platform::utf8::trim_white_space(*url)) : std::string();
}

// Posts through the engine; the message's secrets come from the caller, and neither appears in
// what comes back.
std::expected<nlohmann::json, std::string> post(const NotificationSender& send, const std::string& url,
                                                std::optional<bool> signature, const std::string& secret,
                                                const std::string& text,
                                                const std::vector<std::string>& known_urls,
                                                const std::vector<std::string>& known_secrets) {
    nlohmann::json params{{"webhookUrl", url}, {"signingSecret", secret}, {"text", text}};
    if (signature)
        params["signatureVerificationEnabled"] = *signature;
    auto result = send(std::move(params));
    if (!result)
        return std::unexpected(redact_channel_error(result.error(), known_urls, known_secrets));
    return nlohmann::json{{"sent", true}};
}

}  // namespace

nlohmann::ordered_json NotificationChannelStatus::to_json() const {
    nlohmann::ordered_json out;
    out["configured"] = configured;
    out["signingSecretConfigured"] = signing_secret_configured;
    return out;
}

std::expected<NotificationChannelStatus, std::string> notification_channel_status(
    platform::CredentialStore& store) {
    auto channel = stored_channel(store);
    if (!channel)
        return std::unexpected(channel.error());
    return NotificationChannelStatus{.configured = channel->url.has_value(),
                                     .signing_secret_configured = channel->secret.has_value()};
}

std::expected<NotificationChannelStatus, std::string> save_notification_channel(
    platform::CredentialStore& store, const NotificationChannelInput& input) {
    const std::string url = typed_url(input.webhook_url);
    if (!url.empty()) {
        if (auto done = put(store, kWebhookUrlCredential, url); !done)
            return std::unexpected(done.error());
    }
    if (input.signing_secret && !input.signing_secret->empty()) {
        if (auto done = put(store, kSigningSecretCredential, *input.signing_secret); !done)
            return std::unexpected(done.error());
    }
    return notification_channel_status(store);
}

std::expected<NotificationChannelStatus, std::string> clear_notification_channel(
    platform::CredentialStore& store, ClearWebhookUrl url, ClearSigningSecret secret) {
    if (url == ClearWebhookUrl::Yes) {
        if (auto done = drop(store, kWebhookUrlCredential); !done)
            return std::unexpected(done.error());
    }
    if (secret == ClearSigningSecret::Yes) {
        if (auto done = drop(store, kSigningSecretCredential); !done)
            return std::unexpected(done.error());
    }
    return notification_channel_status(store);
}

std::expected<nlohmann::json, std::string> send_task_notification(
    platform::CredentialStore& store, const NotificationSender& send, const std::string& text,
    std::optional<bool> signature_verification_enabled) {
    auto channel = stored_channel(store);
    if (!channel)
        return std::unexpected(channel.error());
    const std::string url_text = channel->url.value_or("");
    const std::string secret_text = channel->secret.value_or("");
    // An empty URL goes to the engine too, which answers "Webhook URL is empty." as the pages expect.
    return post(send, url_text, signature_verification_enabled, secret_text, text, {url_text}, {secret_text});
}

std::expected<nlohmann::json, std::string> test_notification_channel(platform::CredentialStore& store,
                                                                     const NotificationSender& send,
                                                                     const NotificationTest& test) {
    std::vector<std::string> known_urls;
    std::vector<std::string> known_secrets;
    if (test.typed.webhook_url)
        known_urls.push_back(*test.typed.webhook_url);
    if (test.typed.signing_secret)
        known_secrets.push_back(*test.typed.signing_secret);

    std::string url = typed_url(test.typed.webhook_url);
    if (url.empty()) {
        auto saved = stored(store, kWebhookUrlCredential);
        if (!saved)
            return std::unexpected(saved.error());
        url = saved->value_or("");
    }
    std::string secret = test.typed.signing_secret.value_or("");
    if (secret.empty()) {
        auto saved = stored(store, kSigningSecretCredential);
        if (!saved)
            return std::unexpected(saved.error());
        secret = saved->value_or("");
    }
    known_urls.push_back(url);
    known_secrets.push_back(secret);
    return post(send, url, test.signature_verification_enabled, secret, test.text, known_urls, known_secrets);
}

std::string redact_channel_error(std::string_view text, const std::vector<std::string>& webhook_urls,
                                 const std::vector<std::string>& signing_secrets) {
    struct Needle {
        std::string value;
        std::string_view placeholder;
    };
    std::vector<Needle> needles;
    const auto add = [&](std::string_view value, std::string_view placeholder) {
        if (value.size() >= kShortestRedactedValue)
            needles.push_back({std::string(value), placeholder});
    };
    for (const std::string& url : webhook_urls) {
        add(url, "[webhook URL]");
        add(platform::utf8::trim_white_space(url), "[webhook URL]");
    }
    for (const std::string& secret : signing_secrets)
        add(secret, "[signing secret]");
    // Longer values first, so that a URL goes as one piece rather than around a secret inside it.
    std::ranges::sort(needles,
                      [](const Needle& a, const Needle& b) { return a.value.size() > b.value.size(); });

    std::string out(text);
    for (const Needle& needle : needles)
        platform::replace_all(out, needle.value, needle.placeholder);
    return redact_log_text(out);
}

}  // namespace kestrelon::desktop
