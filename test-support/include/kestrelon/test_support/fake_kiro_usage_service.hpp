#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrelon/test_support/loopback_http_server.hpp"

namespace kestrelon::test_support {

// A loopback HTTPS stand-in for Kiro's usage-limits service. "GET /getUsageLimits" with a bearer
// token is answered from a queue of scripted answers, then with the standing answer (a plain credit
// entry of 12.5 used out of 50 for "user-1" / "dev@example.com" on "KIRO PRO"); any other request
// gets a 404, a request without a bearer token a 401.
class FakeKiroUsageService {
public:
    FakeKiroUsageService();

    // "https://127.0.0.1:<port>", for the provider's origin override.
    std::string origin() const { return server_.base_url(); }
    std::filesystem::path ca_file() const { return server_.ca_file(); }

    // Answers the next requests with these, in order, before the standing answer again.
    void script(std::vector<LoopbackResponse> answers);
    // Replaces the standing answer.
    void answer_always(LoopbackResponse answer);

    std::vector<LoopbackRequest> requests() const { return server_.requests(); }
    std::size_t request_count() const { return server_.requests().size(); }

    // The standing answer's body.
    static std::string plain_usage_body();

private:
    struct Script {
        std::mutex mutex;
        std::deque<LoopbackResponse> queued;
        LoopbackResponse standing;
    };
    std::shared_ptr<Script> script_;
    LoopbackHttpServer server_;
};

}  // namespace kestrelon::test_support
