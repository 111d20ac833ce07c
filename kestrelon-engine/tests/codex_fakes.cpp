#include "codex_fakes.hpp"

#include <fstream>

#include "kestrelon/platform/process.hpp"
#include "kestrelon/test_support/codex_cli.hpp"

namespace kestrelon::engine::testing {

using nlohmann::json;

// Joins header, claims and signature with dots as in a JWT. The last part is plain text, so the
// token suits only readers that take the claims without verifying them.
std::string chatgpt_token(std::string_view account_id, std::string_view user_id) {
    json claims{
        {"https://api.openai.com/auth", {{"chatgpt_account_id", account_id}, {"chatgpt_user_id", user_id}}}};
    return test_support::base64url_encode(R"({"alg":"none"})") + "." +
           test_support::base64url_encode(claims.dump()) + ".signature";
}

json respond_result(json result) {
    return json::array({{{"respond", {{"result", std::move(result)}}}}});
}

json respond_error(std::string_view message) {
    return json::array({{{"respond", {{"error", {{"code", -32600}, {"message", message}}}}}}});
}

json signed_in_as(std::string_view account_id, std::string_view user_id) {
    return respond_result({{"authMethod", "chatgpt"}, {"authToken", chatgpt_token(account_id, user_id)}});
}

json app_server_usage_reply() {
    return {{"summary", {{"lifetimeTokens", 5000}, {"peakDailyTokens", 1200}}},
            {"dailyUsageBuckets", json::array({{{"startDate", "2026-01-05"}, {"tokens", 1200}}})}};
}

// The limits are uneven on purpose of coverage: 60.5 is a fraction, the secondary window has no
// reset time, the balance is text, and 4'000'000'000 does not fit a signed 32-bit integer.
json signed_in_script(std::string_view account_id, std::string_view user_id) {
    json rate_limits{
        {"rateLimits",
         {{"limitId", "codex"},
          {"primary", {{"usedPercent", 25}, {"windowDurationMins", 300}, {"resetsAt", 4'000'000'000}}},
          {"secondary", {{"usedPercent", 60.5}, {"windowDurationMins", 10080}}},
          {"credits", {{"balance", "12.5"}, {"hasCredits", true}, {"unlimited", false}}}}},
        {"rateLimitResetCredits", {{"availableCount", 0}}},
    };
    return {
        {"methods",
         {{"getAuthStatus", signed_in_as(account_id, user_id)},
          {"account/read", respond_result({{"account", {{"type", "chatgpt"}, {"email", "dev@example.com"}}},
                                           {"requiresOpenaiAuth", true}})},
          {"account/usage/read", respond_result(app_server_usage_reply())},
          {"account/rateLimits/read", respond_result(rate_limits)},
          {"thread/list", respond_result({{"data", json::array()}})},
          {"thread/read", respond_result({{"thread", {{"id", "t-1"}}}})}}}};
}

// Sets an empty script at once so that current_ names an existing link before any starter runs.
FakeCodex::FakeCodex() : log_(folder_.path() / "received.log") {
    set_script(json::object());
}

// The first script gives the link codex-1 and the file codex-1.json. The counter is needed because
// creating a link fails when its name is taken. The script must be a JSON object, since the log
// path is added to it as a key.
void FakeCodex::set_script(json script) {
    ++generation_;
    current_ = folder_.path() / ("codex-" + std::to_string(generation_));
    std::filesystem::create_symlink(KESTRELON_FAKE_CODEX_APP_SERVER, current_);
    script["received_log"] = log_.string();
    folder_.write(current_.filename().string() + ".json", script.dump());
}

// The link is looked up when the starter is called, so a script set later is still picked up. The
// starter holds a pointer to this object and must not outlive it. A start is counted before it is
// tried, so failed ones count too.
CodexClientStarter FakeCodex::starter(std::chrono::milliseconds timeout) {
    return [this, timeout] {
        ++*starts_;
        return codex::start_app_server(codex::CodexCandidate{current_}, platform::system_process_runner(),
                                       timeout);
    };
}

std::vector<json> FakeCodex::received(std::string_view method) const {
    std::vector<json> requests;
    std::ifstream log(log_);
    for (std::string line; std::getline(log, line);) {
        // Parses without exceptions: a line that is not valid JSON, such as one only half written,
        // gives a value that is no object and is skipped.
        auto message = json::parse(line, nullptr, false);
        if (message.is_object() && message.value("method", "") == method)
            requests.push_back(std::move(message));
    }
    return requests;
}

FakeProfileService::FakeProfileService()
    : server_([routes = routes_](const test_support::LoopbackRequest& request) {
          // Held while an answer is chosen, because answer() may replace the lists from the test's
          // side at the same time.
          std::lock_guard lock(routes->mutex);
          auto found = routes->responses.find(request.target);
          if (found == routes->responses.end() || found->second.empty())
              return test_support::LoopbackResponse{.status = 404};
          auto& served = routes->served[request.target];
          // With two responses the indexes run 0, 1, 1 and so on: the count grows with each
          // request, but the index stops at the last response.
          auto index = std::min(served, found->second.size() - 1);
          ++served;
          return found->second[index];
      }) {
    answer(codex::kProfileServicePath, {json_response(profile_stats_body())});
    answer(codex::kPlanUsagePath, {json_response({{"plan_type", "Plus"}})});
}

void FakeProfileService::answer(std::string_view path,
                                std::vector<test_support::LoopbackResponse> responses) {
    std::lock_guard lock(routes_->mutex);
    routes_->responses[std::string(path)] = std::move(responses);
    // Starts the new list at its first response, however many requests the path has already had.
    routes_->served[std::string(path)] = 0;
}

// Counts from the server's own record and not from "served", which answer() sets back to zero. The
// whole target has to match.
std::size_t FakeProfileService::requests_to(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : server_.requests())
        if (request.target == path)
            ++count;
    return count;
}

// Gives null when the client cannot be created.
std::unique_ptr<codex::ProfileServiceClient> FakeProfileService::client() const {
    codex::ProfileServiceOptions options;
    options.origin_override = server_.base_url();
    options.pause = [](std::chrono::milliseconds) {};
    auto client = codex::ProfileServiceClient::create(std::move(options));
    return client ? std::move(*client) : nullptr;
}

test_support::LoopbackResponse json_response(json body, int status) {
    return test_support::LoopbackResponse{
        .status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

json profile_stats_body() {
    return {{"stats",
             {{"daily_usage_buckets", json::array({{{"start_date", "2026-01-04"}, {"tokens", 900}}})},
              {"lifetime_tokens", 4000},
              {"peak_daily_tokens", 900}}}};
}

}  // namespace kestrelon::engine::testing
