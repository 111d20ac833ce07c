#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrelon/test_support/loopback_http_server.hpp"

namespace kestrelon::test_support {

// The usage the fake reports for every answer, as the Responses API spells it.
struct FakeResponsesUsage {
    std::int64_t input_tokens = 11;
    std::int64_t cached_input_tokens = 3;
    std::int64_t output_tokens = 7;
    std::int64_t reasoning_output_tokens = 2;
    std::int64_t total_tokens = 18;
};

struct FakeResponsesApiOptions {
    FakeResponsesUsage usage;
    std::string answer = "Hello from the loopback fake.";
    // How long the fake waits before answering; a test that interrupts the agent mid-turn makes it
    // long (it is cut short when the fake stops).
    std::chrono::milliseconds delay{0};
};

// A loopback stand-in for the streaming Responses API that the Codex CLI talks to through a
// model provider whose base_url is base_url() + "/v1" and wire_api "responses". "POST /v1/responses"
// gets server-sent events: response.created, one assistant message as response.output_item.done,
// and response.completed with the usage above. Anything else gets a 404.
class FakeResponsesApi {
public:
    explicit FakeResponsesApi(FakeResponsesApiOptions options = {});

    // "http://127.0.0.1:<port>".
    std::string base_url() const { return server_.base_url(); }
    const FakeResponsesApiOptions& options() const { return options_; }
    std::vector<LoopbackRequest> requests() const { return server_.requests(); }

    // A CODEX_HOME config.toml that sends model `model` at effort `effort` to this fake.
    std::string codex_config(const std::string& model, const std::string& effort) const;

private:
    LoopbackResponse answer(const LoopbackRequest& request) const;

    FakeResponsesApiOptions options_;
    LoopbackHttpServer server_;
};

}  // namespace kestrelon::test_support
