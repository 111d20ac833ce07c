#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrelon/test_support/loopback_http_server.hpp"

namespace kestrelon::test_support {

// A chat bot's incoming webhook on loopback HTTPS, answering as such services do: a JSON object
// with "code" 0 and "msg" "success" for a text message it accepts, a non-zero "code" with a "msg"
// otherwise. With a signing secret it recomputes each message's signature from the body's
// "timestamp" and its own secret (Base64 of HMAC-SHA256 keyed by timestamp, "\n" and secret, over
// an empty message) and refuses a message whose "sign" differs or is missing with
// kSignatureMismatch. Clients trust it through ca_file().
class FakeChatWebhook {
public:
    static constexpr int kSignatureMismatch = 19021;
    static constexpr int kBadRequest = 9499;
    static constexpr const char* kSignatureMismatchText =
        "sign match fail or timestamp is not within one hour from current time";
    // The bot's token, the secret part of url().
    static constexpr const char* kToken = "7c1e9a40-hook-token-52bd";

    explicit FakeChatWebhook(std::optional<std::string> signing_secret = std::nullopt);

    // "https://127.0.0.1:<port>/bot/v2/hook/<token>".
    std::string url() const;
    std::filesystem::path ca_file() const { return server_.ca_file(); }
    std::vector<LoopbackRequest> requests() const { return server_.requests(); }

private:
    LoopbackResponse answer(const LoopbackRequest& request) const;

    std::optional<std::string> signing_secret_;
    LoopbackHttpServer server_;
};

}  // namespace kestrelon::test_support
