#include "kestrelon/test_support/fake_chat_webhook.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

namespace kestrelon::test_support {
namespace {

using nlohmann::json;

std::string expected_sign(const std::string& timestamp, const std::string& secret) {
    const std::string key = timestamp + "\n" + secret;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), nullptr, 0, mac, &length);
    unsigned char encoded[2 * EVP_MAX_MD_SIZE];
    const int size = EVP_EncodeBlock(encoded, mac, static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
}

LoopbackResponse reply(int code, const std::string& message) {
    return LoopbackResponse{200,
                            {{"Content-Type", "application/json"}},
                            json{{"code", code}, {"msg", message}, {"data", json::object()}}.dump()};
}

}  // namespace

FakeChatWebhook::FakeChatWebhook(std::optional<std::string> signing_secret)
    : signing_secret_(std::move(signing_secret)),
      server_([this](const LoopbackRequest& request) { return answer(request); }, LoopbackTransport::Https) {}

std::string FakeChatWebhook::url() const {
    return server_.base_url() + "/bot/v2/hook/" + kToken;
}

LoopbackResponse FakeChatWebhook::answer(const LoopbackRequest& request) const {
    if (request.method != "POST" || request.target != std::string("/bot/v2/hook/") + kToken)
        return LoopbackResponse{404, {}, "404 page not found"};
    const auto type = request.header("Content-Type");
    const json body = json::parse(request.body, nullptr, false);
    if (!type || !type->starts_with("application/json") || !body.is_object() ||
        body.value("msg_type", json()) != "text" || !body.contains("content") ||
        !body["content"].is_object() || !body["content"].value("text", json()).is_string())
        return reply(kBadRequest, "Bad Request");
    if (signing_secret_) {
        const json timestamp = body.value("timestamp", json());
        const json sign = body.value("sign", json());
        if (!timestamp.is_string() || !sign.is_string() ||
            sign.get<std::string>() != expected_sign(timestamp.get<std::string>(), *signing_secret_))
            return reply(kSignatureMismatch, kSignatureMismatchText);
    }
    return reply(0, "success");
}

}  // namespace kestrelon::test_support
