#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrelon/test_support/loopback_http_server.hpp"

namespace kestrelon::test_support {

// The unified rate-limit headers the fake sends with every answer. Utilizations are sent as
// written (fractions of 1); resets are Unix seconds.
struct FakeRateLimits {
    std::string status = "allowed";
    std::string five_hour_utilization = "0.424";
    std::uint64_t five_hour_reset = 0;  // 0: an hour after the fake starts
    std::string seven_day_utilization = "0.076";
    std::uint64_t seven_day_reset = 0;  // 0: five days after the fake starts
};

struct FakeMessagesApiOptions {
    FakeRateLimits rate_limits;
    std::string answer = "Hello from the loopback fake.";
    // The id of every answer; the real API gives each message its own.
    std::string message_id = "msg_loopback";
};

// A loopback stand-in for the Messages API that Claude Code talks to when ANTHROPIC_BASE_URL
// points at it. "POST /v1/messages" (any query) gets a short assistant answer: as server-sent events
// when the request asks for a stream, else as one JSON message. Every answer carries the rate-limit
// headers; any other request gets a 404 in the API's error shape. The pinned Claude Code, started
// with CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1, sends nothing but "POST /v1/messages?beta=true"
// with "stream": true for a turn.
class FakeMessagesApi {
public:
    explicit FakeMessagesApi(FakeMessagesApiOptions options = {});

    // "http://127.0.0.1:<port>", for ANTHROPIC_BASE_URL.
    std::string base_url() const { return server_.base_url(); }
    // The headers as sent, zero resets replaced by the times chosen at start.
    const FakeRateLimits& rate_limits() const { return options_.rate_limits; }
    // Every request read so far, oldest first.
    std::vector<LoopbackRequest> requests() const { return server_.requests(); }

private:
    LoopbackResponse answer(const LoopbackRequest& request) const;

    FakeMessagesApiOptions options_;
    LoopbackHttpServer server_;
};

}  // namespace kestrelon::test_support
