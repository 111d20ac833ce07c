#pragma once

// Test peers of the Codex provider: the scripted fake app-server behind a symbolic link, and a
// loopback stand-in for the ChatGPT profile and usage services.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/codex_app_server/profile_usage.hpp"
#include "kestrelon/engine/codex_provider.hpp"
#include "kestrelon/test_support/loopback_http_server.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::engine::testing {

// Long enough for a sanitizer build of the fake to answer on a busy machine, short enough that the
// cases that must time out stay quick.
inline constexpr std::chrono::milliseconds kFakeRequestTimeout{1'500};

// An unsigned token whose claims name the ChatGPT account and user, as getAuthStatus returns it.
std::string chatgpt_token(std::string_view account_id, std::string_view user_id);

// The fake's steps for one reply.
nlohmann::json respond_result(nlohmann::json result);
nlohmann::json respond_error(std::string_view message);
nlohmann::json signed_in_as(std::string_view account_id, std::string_view user_id);

// A valid "account/usage/read" reply with one day of 1200 tokens.
nlohmann::json app_server_usage_reply();

// A script for an account that is signed in and answers every request the collection makes.
nlohmann::json signed_in_script(std::string_view account_id = "acct-1", std::string_view user_id = "user-1");

// The fake app-server. Each script gets its own link and file, so a running child keeps the script
// it started with and the next child started reads the newest one.
class FakeCodex {
public:
    FakeCodex();

    void set_script(nlohmann::json script);

    // A starter for the provider's seam; every call starts a child of the current script.
    CodexClientStarter starter(std::chrono::milliseconds timeout = kFakeRequestTimeout);

    // Every request of `method` that any child read, whole, oldest first.
    std::vector<nlohmann::json> received(std::string_view method) const;

    std::size_t starts() const { return *starts_; }

private:
    test_support::TempDir folder_;
    std::filesystem::path log_;
    std::filesystem::path current_;
    int generation_ = 0;
    std::shared_ptr<std::size_t> starts_ = std::make_shared<std::size_t>(0);
};

// The ChatGPT profile and usage services on a loopback server. Each path answers its responses in
// turn; the last one repeats.
class FakeProfileService {
public:
    FakeProfileService();

    void answer(std::string_view path, std::vector<test_support::LoopbackResponse> responses);
    std::size_t requests_to(std::string_view path) const;
    std::vector<test_support::LoopbackRequest> requests() const { return server_.requests(); }

    // A client for this server with no pause between retries.
    std::unique_ptr<codex::ProfileServiceClient> client() const;

private:
    struct Routes {
        std::mutex mutex;
        std::map<std::string, std::vector<test_support::LoopbackResponse>, std::less<>> responses;
        std::map<std::string, std::size_t, std::less<>> served;
    };
    std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();
    test_support::LoopbackHttpServer server_;
};

test_support::LoopbackResponse json_response(nlohmann::json body, int status = 200);

// A profile answer with one day of 900 tokens.
nlohmann::json profile_stats_body();

}  // namespace kestrelon::engine::testing
