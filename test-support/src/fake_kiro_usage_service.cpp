/*
 * Serves a usage endpoint over HTTPS on loopback from a queue of one-time answers backed by a
 * standing answer. A request must pass the path check and then the bearer check before it reaches
 * the queue. The handler on the server thread and the scripting methods on the test's thread share
 * one Script, guarded by its mutex.
 */
#include "kestrelon/test_support/fake_kiro_usage_service.hpp"

#include <utility>

namespace kestrelon::test_support {

namespace {

LoopbackResponse json_answer(int status, std::string body) {
    return LoopbackResponse{
        .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

}  // namespace

std::string FakeKiroUsageService::plain_usage_body() {
    return R"({"userInfo":{"userId":"user-1","email":"dev@example.com"},)"
           R"("subscriptionInfo":{"subscriptionTitle":"KIRO PRO"},"nextDateReset":1767225600,)"
           R"("usageBreakdownList":[{"resourceType":"CREDIT","currentUsage":12,"currentUsageWithPrecision":12.5,)"
           R"("usageLimit":50,"bonuses":[],"overageCredits":[],"freeTrialInfo":null}]})";
}

FakeKiroUsageService::FakeKiroUsageService()
    : script_(std::make_shared<Script>()),
      server_(
          [script = script_](const LoopbackRequest& request) {
              // Accepts the bare path or one with a query; /getUsageLimitsX gets 404.
              const bool usage_path =
                  request.target == "/getUsageLimits" || request.target.starts_with("/getUsageLimits?");
              if (request.method != "GET" || !usage_path)
                  return json_answer(404, R"({"message":"not found"})");
              auto authorization = request.header("authorization");
              if (!authorization || !authorization->starts_with("Bearer "))
                  return json_answer(401, R"({"message":"missing bearer token"})");
              // Taken after the checks, so a rejected request uses up no queued answer.
              std::lock_guard lock(script->mutex);
              // The standing answer is copied, not moved, because it has to serve again.
              if (script->queued.empty())
                  return script->standing;
              auto answer = std::move(script->queued.front());
              script->queued.pop_front();
              return answer;
          },
          LoopbackTransport::Https) {
    script_->standing = json_answer(200, plain_usage_body());
}

void FakeKiroUsageService::script(std::vector<LoopbackResponse> answers) {
    std::lock_guard lock(script_->mutex);
    // Adds behind answers still waiting; it does not replace them.
    for (auto& answer : answers)
        script_->queued.push_back(std::move(answer));
}

void FakeKiroUsageService::answer_always(LoopbackResponse answer) {
    std::lock_guard lock(script_->mutex);
    script_->standing = std::move(answer);
}

}  // namespace kestrelon::test_support
