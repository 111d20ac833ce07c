#include "kestrelon/test_support/fake_messages_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/http_client.hpp"

namespace kestrelon::test_support {
namespace {

using nlohmann::json;
using platform::HttpRequest;
using platform::HttpResponse;

HttpResponse post(const FakeMessagesApi& api, const std::string& target, const json& body) {
    auto client = platform::create_http_client({});
    if (!client)
        throw std::runtime_error(client.error().message);
    HttpRequest request;
    request.method = "POST";
    request.url = api.base_url() + target;
    request.headers = {{"content-type", "application/json"}};
    request.body = body.dump();
    auto response = (*client)->send(request);
    if (!response)
        throw std::runtime_error(response.error().message);
    return *response;
}

// The server-sent events of a stream, as (event name, data) pairs.
std::vector<std::pair<std::string, json>> events_of(const std::string& body) {
    std::vector<std::pair<std::string, json>> events;
    std::size_t at = 0;
    while (at < body.size()) {
        const auto end = body.find("\n\n", at);
        const std::string block = body.substr(at, end - at);
        at = end == std::string::npos ? body.size() : end + 2;
        const auto newline = block.find('\n');
        EXPECT_TRUE(block.starts_with("event: ")) << block;
        EXPECT_EQ(block.substr(newline + 1, 6), "data: ") << block;
        events.emplace_back(block.substr(7, newline - 7), json::parse(block.substr(newline + 7)));
    }
    return events;
}

void expect_rate_limit_headers(const HttpResponse& response, const FakeRateLimits& limits) {
    EXPECT_EQ(response.header("anthropic-ratelimit-unified-status"), limits.status);
    EXPECT_EQ(response.header("anthropic-ratelimit-unified-5h-utilization"), limits.five_hour_utilization);
    EXPECT_EQ(response.header("anthropic-ratelimit-unified-5h-reset"),
              std::to_string(limits.five_hour_reset));
    EXPECT_EQ(response.header("anthropic-ratelimit-unified-7d-utilization"), limits.seven_day_utilization);
    EXPECT_EQ(response.header("anthropic-ratelimit-unified-7d-reset"),
              std::to_string(limits.seven_day_reset));
}

TEST(FakeMessagesApi, StreamsAnAnswerAsServerSentEventsWithTheRateLimitHeaders) {
    FakeMessagesApi api;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    EXPECT_NEAR(static_cast<double>(api.rate_limits().five_hour_reset), static_cast<double>(now + 3600), 60);
    EXPECT_NEAR(static_cast<double>(api.rate_limits().seven_day_reset), static_cast<double>(now + 5 * 86400),
                60);

    const auto response = post(api, "/v1/messages?beta=true", {{"model", "claude-test"}, {"stream", true}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-type"), "text/event-stream");
    expect_rate_limit_headers(response, api.rate_limits());

    const auto events = events_of(response.body);
    std::vector<std::string> names;
    std::string text;
    for (const auto& [name, data] : events) {
        names.push_back(name);
        EXPECT_EQ(data["type"], name);
        if (name == "content_block_delta")
            text += data["delta"]["text"].get<std::string>();
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"message_start", "content_block_start", "ping", "content_block_delta",
                                        "content_block_stop", "message_delta", "message_stop"}));
    EXPECT_EQ(events.front().second["message"]["model"], "claude-test");
    EXPECT_EQ(text, "Hello from the loopback fake.");
}

TEST(FakeMessagesApi, AnswersInOneJsonMessageWhenNoStreamIsAskedFor) {
    FakeRateLimits limits{.status = "allowed_warning",
                          .five_hour_utilization = "0.9",
                          .five_hour_reset = 1'800'000'000,
                          .seven_day_utilization = "0.5",
                          .seven_day_reset = 1'800'500'000};
    FakeMessagesApi api({.rate_limits = limits, .answer = "Short."});
    const auto response = post(api, "/v1/messages", {{"model", "claude-test"}, {"max_tokens", 1}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-type"), "application/json");
    expect_rate_limit_headers(response, limits);
    const auto message = json::parse(response.body);
    EXPECT_EQ(message["type"], "message");
    EXPECT_EQ(message["content"][0]["text"], "Short.");
    EXPECT_EQ(message["stop_reason"], "end_turn");

    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(json::parse(api.requests()[0].body)["max_tokens"], 1);
}

TEST(FakeMessagesApi, AnswersOtherEndpointsWithANotFoundError) {
    FakeMessagesApi api;
    for (const std::string target : {"/v1/messages/count_tokens", "/api/oauth/profile", "/v1/messagesx"}) {
        const auto response = post(api, target, json::object());
        EXPECT_EQ(response.status, 404) << target;
        EXPECT_EQ(json::parse(response.body)["error"]["type"], "not_found_error") << target;
    }
}

}  // namespace
}  // namespace kestrelon::test_support
