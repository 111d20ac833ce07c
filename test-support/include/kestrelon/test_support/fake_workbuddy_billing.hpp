#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kestrelon/test_support/loopback_http_server.hpp"

namespace kestrelon::test_support {

// A loopback HTTPS stand-in for WorkBuddy's billing service. Each request path gets the answer set
// for it (POST only); any other request gets a 404. Clients trust it through ca_file().
class FakeWorkBuddyBilling {
public:
    explicit FakeWorkBuddyBilling(std::map<std::string, LoopbackResponse> answers);

    // "https://127.0.0.1:<port>", for "/endpoint" in the product configuration file.
    std::string base_url() const { return server_.base_url(); }
    std::filesystem::path ca_file() const { return server_.ca_file(); }
    std::vector<LoopbackRequest> requests() const { return server_.requests(); }

    // A 200 answer with a JSON body.
    static LoopbackResponse json_answer(std::string body);

private:
    LoopbackResponse answer(const LoopbackRequest& request) const;

    std::map<std::string, LoopbackResponse> answers_;
    LoopbackHttpServer server_;
};

}  // namespace kestrelon::test_support
