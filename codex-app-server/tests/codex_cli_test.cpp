// The app-server client against the real Codex CLI from npm, run offline with an empty CODEX_HOME:
// the handshake and the answers of a machine without a sign-in are real answers of the real peer.

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kestrelon/codex_app_server/app_server_client.hpp"
#include "kestrelon/test_support/codex_cli.hpp"
#include "kestrelon/test_support/process_state.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::codex {
namespace {

using nlohmann::json;

using test_support::real_peers_required;
using test_support::ScopedVariable;

std::optional<std::filesystem::path> npm_codex_binary() {
    return test_support::npm_codex_binary(KESTRELON_TEST_NPM_PREFIX);
}

// Tests in this fixture talk to the real CLI, so they need its binary on disk. When it is absent,
// real_peers_required() decides whether that is a failure or a skip; either way the test body does
// not run, which lets start() dereference binary_ without a check.
class CodexCli : public testing::Test {
protected:
    void SetUp() override {
        binary_ = npm_codex_binary();
        if (!binary_) {
            if (real_peers_required())
                FAIL() << "the Codex CLI is not installed under " << KESTRELON_TEST_NPM_PREFIX;
            GTEST_SKIP() << "the Codex CLI is not installed under " << KESTRELON_TEST_NPM_PREFIX;
        }
    }

    // Returns null after recording a failure, because a helper with a return value cannot use the
    // ASSERT macros. Callers therefore check the pointer with ASSERT_TRUE before using it.
    std::unique_ptr<CodexAppServerClient> start() {
        auto client = start_app_server(CodexCandidate{*binary_}, platform::system_process_runner());
        if (!client) {
            ADD_FAILURE() << app_server_error_text(client.error());
            return nullptr;
        }
        return std::move(*client);
    }

    std::optional<std::filesystem::path> binary_;
    // The child inherits our environment, so an empty Codex home and no API key in it make the
    // CLI a signed-out one, whatever the machine running the tests has set up.
    test_support::TempDir codex_home_;
    // Must stay below codex_home_: members are built in declaration order, and this initializer
    // reads the folder's path.
    ScopedVariable home_{"CODEX_HOME", codex_home_.path().string()};
    ScopedVariable api_key_{"OPENAI_API_KEY", std::nullopt};
    ScopedVariable codex_api_key_{"CODEX_API_KEY", std::nullopt};
};

// One client serves the whole sequence on purpose, so each answer also shows that the one before
// it left the connection in order.
TEST_F(CodexCli, SignedOutAnswersAreReadAndLeaveTheConnectionUsable) {
    auto client = start();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->is_running());

    // The raw request succeeds with null fields when nobody is signed in. The at() calls below
    // throw for an absent key, so a field that disappears fails the test instead of passing as
    // null.
    auto status =
        app_server_request(*client, "getAuthStatus", json{{"includeToken", true}, {"refreshToken", false}});
    ASSERT_TRUE(status) << app_server_error_text(status.error());
    EXPECT_TRUE(status->at("authMethod").is_null());
    EXPECT_TRUE(status->at("authToken").is_null());

    // The same state read through read_auth_status becomes an error of kind Server: the null
    // method and token are turned into the sign-in message.
    auto credentials = read_auth_status(*client, RefreshToken::No);
    ASSERT_FALSE(credentials);
    EXPECT_EQ(credentials.error().kind, CodexAppServerErrorKind::Server);
    EXPECT_EQ(app_server_error_text(credentials.error()),
              "Sign in with a ChatGPT account to read profile token usage");

    auto account = read_account(*client);
    ASSERT_TRUE(account) << app_server_error_text(account.error());
    ASSERT_TRUE(account->is_object());
    EXPECT_TRUE(account->at("account").is_null());

    auto threads = list_threads(*client, 5);
    ASSERT_TRUE(threads) << app_server_error_text(threads.error());
    ASSERT_TRUE(threads->at("data").is_array());
    EXPECT_TRUE(threads->at("data").empty());

    auto limits = app_server_request(*client, "account/rateLimits/read", nullptr);
    ASSERT_FALSE(limits);
    EXPECT_EQ(limits.error().kind, CodexAppServerErrorKind::Server);
    EXPECT_NE(limits.error().detail.find("authentication required"), std::string::npos)
        << limits.error().detail;
    // A caller can use this distinction to keep the client after a refusal, rather than start a
    // new one.
    EXPECT_FALSE(is_connection_failure(limits.error()));

    // A refused request leaves the child running and the next request answered.
    EXPECT_TRUE(client->is_running());
    auto again = read_account(*client);
    EXPECT_TRUE(again) << app_server_error_text(again.error());
}

TEST_F(CodexCli, UnknownMethodIsAServerError) {
    auto client = start();
    ASSERT_TRUE(client);

    // The invented name gets a refusal from the peer itself, and the child must outlive it.
    auto result = app_server_request(*client, "kestrelon/notAMethod", json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CodexAppServerErrorKind::Server);
    EXPECT_TRUE(client->is_running());
}

TEST_F(CodexCli, StartsThroughDiscoveryAndEndsWithTheClient) {
    test_support::TempDir home;
    // CODEX_BINARY names the installed file, while HOME points to an empty folder so that no
    // installation of the user can add candidates.
    platform::Environment environment({{"CODEX_BINARY", binary_->string()}, {"HOME", home.path().string()}});
    auto client = start_app_server_from_candidates(environment, platform::system_process_runner());
    ASSERT_TRUE(client) << app_server_error_text(client.error());
    // The id has to be read now, since reset() destroys the object that knows it.
    const int pid = (*client)->pid();

    // This resets the unique_ptr inside the result, which destroys the client; the child must be
    // gone and waited for by then.
    client->reset();
    EXPECT_TRUE(test_support::process_reaped(pid));
}

}  // namespace
}  // namespace kestrelon::codex
