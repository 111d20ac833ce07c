/*
 * Serves fixed answers over HTTPS, looked up by request target in a map that stays unchanged after
 * construction.
 */
#include "kestrelon/test_support/fake_workbuddy_billing.hpp"

#include <utility>

namespace kestrelon::test_support {

FakeWorkBuddyBilling::FakeWorkBuddyBilling(std::map<std::string, LoopbackResponse> answers)
    : answers_(std::move(answers)),
      server_([this](const LoopbackRequest& request) { return answer(request); }, LoopbackTransport::Https) {}

LoopbackResponse FakeWorkBuddyBilling::json_answer(std::string body) {
    return LoopbackResponse{
        .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

LoopbackResponse FakeWorkBuddyBilling::answer(const LoopbackRequest& request) const {
    auto found = answers_.find(request.target);
    // The key is the full target, query string included, so /a?x=1 does not find an entry for /a.
    // A known target asked with another method also gets 404.
    if (request.method != "POST" || found == answers_.end())
        return LoopbackResponse{.status = 404, .body = R"({"code":404,"msg":"not found"})"};
    return found->second;
}

}  // namespace kestrelon::test_support
